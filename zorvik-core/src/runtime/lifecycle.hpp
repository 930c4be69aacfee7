#pragma once
// Owns the runtime modules: registration, dependency order, start with
// rollback, reverse stop, and the managed-configuration hooks fanned out to the
// started modules. Used from the runtime's thread only; no locks.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "runtime/module.hpp"

namespace YAML {
class Node;
}

namespace zorvik_core::runtime {

inline constexpr std::string_view kReplicationModule = "sqlite-replication";

// How a managed candidate relates to the running profile.
struct CandidateScope {
  // Name, description and platform equal, one side has a "sqlite-replication"
  // section, and every other section is equal.
  bool replication_only = false;
  bool candidate_has_replication = false;
};

// Deep equality of two YAML values; mappings compare regardless of key order.
bool yaml_equal(const YAML::Node& a, const YAML::Node& b);

inline const YAML::Node& section_node(const YAML::Node& n) { return n; }
template <class S>
auto section_node(const S& s) -> decltype(s.node()) {
  return s.node();
}

// Works on any profile type with `name`, `description`, `platform` and an
// ordered map `sections` from section name to YAML value.
template <class P>
CandidateScope candidate_scope(const P& running, const P& candidate) {
  const std::string replication(kReplicationModule);
  CandidateScope scope;
  scope.candidate_has_replication = candidate.sections.contains(replication);
  if (running.name != candidate.name || running.description != candidate.description ||
      running.platform != candidate.platform)
    return scope;
  if (!scope.candidate_has_replication && !running.sections.contains(replication)) return scope;
  auto a = running.sections.begin(), b = candidate.sections.begin();
  while (true) {
    while (a != running.sections.end() && a->first == replication) ++a;
    while (b != candidate.sections.end() && b->first == replication) ++b;
    if (a == running.sections.end() || b == candidate.sections.end()) {
      scope.replication_only = a == running.sections.end() && b == candidate.sections.end();
      return scope;
    }
    if (a->first != b->first || !yaml_equal(section_node(a->second), section_node(b->second))) return scope;
    ++a, ++b;
  }
}

class LifecycleManager {
 public:
  // Fails with `duplicate module "<name>"` when the name is taken; the module is dropped.
  zorvik::Status register_module(std::unique_ptr<Module> module);
  // Computes the start order: dependencies first, otherwise name order.
  zorvik::Status resolve();
  // init on every module, then start in order; a failed start stops the
  // modules already started, newest first.
  zorvik::Status start_all(ModuleContext& ctx);
  // Stops every started module in reverse order; returns the first error.
  zorvik::Status stop_all(ModuleContext& ctx);

  std::vector<std::string> module_names() const;
  const std::vector<std::string>& order() const { return order_; }
  const std::vector<std::string>& started() const { return started_; }

  zorvik::Status managed_health(ModuleContext& ctx);
  zorvik::Result<std::vector<ConfigDetail>> managed_details(ModuleContext& ctx);
  zorvik::Status prepare_managed_disable(ModuleContext& ctx);
  zorvik::Result<bool> prepare_managed_cutover(ModuleContext& ctx, const Profile& candidate,
                                               const ConfigProvenance& provenance, const DetailReporter& reporter);
  // True when the candidate needs a restart. `scope` compares the candidate
  // with the running profile (candidate_scope(running, candidate)).
  zorvik::Result<bool> apply_managed_profile(ModuleContext& ctx, const Profile& candidate,
                                             const ConfigProvenance& provenance, const DetailReporter& reporter,
                                             CandidateScope scope);

 private:
  Module& module(const std::string& name) { return *modules_.at(name); }

  std::map<std::string, std::unique_ptr<Module>> modules_;
  std::vector<std::string> order_;
  std::vector<std::string> started_;
};

// Removes every module that depends on a module not in the map (repeatedly, so
// modules stranded by a removal go too); returns the removed names, sorted.
std::vector<std::string> drop_stranded(std::map<std::string, std::unique_ptr<Module>>& modules);

}  // namespace zorvik_core::runtime
