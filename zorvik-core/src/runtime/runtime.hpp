#pragma once
// The running agent apart from its entry point and main loop: the effective
// profile, the resolved connection and folders, the security policy, the
// guarded and data transports, the certificate manager, the event bus, the
// module storage, the platform adapter and the modules. Used from one thread.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/profile.hpp"
#include "runtime/factory_registry.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/module_context.hpp"

namespace zorvik_core::certmanager {
class CertManager;
}

namespace zorvik_core::runtime {

class EventBus;
class Storage;

struct BuiltModules {
  LifecycleManager lifecycle;        // every module registered, order resolved
  std::vector<std::string> dropped;  // stranded modules, in byte order
};

// Builds every factory's module (byte order of the registry names), drops
// those whose dependencies were not built, registers and orders the rest.
zorvik::Result<BuiltModules> build_all(const Profile& profile, const FactoryRegistry& factories);

// The profile's security section decoded, normalised and validated. With
// `nonce_dir`, the used nonces of signed control are kept in that folder
// across restarts; without, in memory only (for checks that never run it).
zorvik::Result<security::SecurityPolicy> profile_security(const Profile& profile,
                                                          const std::filesystem::path& nonce_dir = {});

class Runtime {
 public:
  // Resolves the connection (with enrolment), checks the device identity,
  // decodes the security policy, builds the modules, the transports, the
  // certificate manager, the event bus, the storage and the platform adapter.
  // Nothing is started or connected.
  static zorvik::Result<Runtime> from_profile(const std::filesystem::path& profile_path, Profile profile,
                                              FactoryRegistry factories);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  // Creates the folders, connects, starts certificate renewal and starts the modules.
  zorvik::Status start();
  // Stops renewal and the modules, then closes the transport.
  zorvik::Status stop();

  zorvik::Status managed_health();
  zorvik::Result<std::vector<ConfigDetail>> managed_details();
  zorvik::Status prepare_managed_disable();
  zorvik::Result<bool> prepare_managed_cutover(const Profile& candidate, const ConfigProvenance& provenance,
                                               const DetailReporter& reporter);
  // True when the candidate needs a restart; applied live, it becomes the profile.
  zorvik::Result<bool> apply_managed_profile(const Profile& candidate, const ConfigProvenance& provenance,
                                             const DetailReporter& reporter);

  const Profile& profile() const;
  const RuntimeConfig& config() const;
  const security::SecurityPolicy& security() const;
  const EventBus& events() const;
  std::shared_ptr<Storage> storage() const;
  std::shared_ptr<platform::PlatformAdapter> platform() const;
  // None when the device does not renew its certificate.
  certmanager::CertManager* certs();
  LifecycleManager& lifecycle();
  std::shared_ptr<std::atomic<bool>> publish_gate() const;

  // A context for one module call; it refers into this runtime.
  ModuleContext context();

  struct State;

 private:
  explicit Runtime(std::unique_ptr<State> state);
  // Behind a pointer so that contexts keep pointing at the same fields when
  // the runtime is moved.
  std::unique_ptr<State> s_;
};

}  // namespace zorvik_core::runtime
