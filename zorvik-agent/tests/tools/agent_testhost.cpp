// The agent program with one more module, "probe", whose behaviour a test
// sets through the profile's "probe" section:
//
//   probe:
//     unhealthy_file: <path>  # managed health fails while this file exists (its text is the error)
//     stop_delay_ms: 15000    # stop() takes this long
//     generation: <text>      # a candidate with another value can only be applied by a restart
//     start_error: <text>     # start() fails with this text once the transport is connected
//     start_hold_file: <path> # start() waits, connected, until this file is gone
//     health_hold_file: <path> # managed health creates <path>.held, then waits until <path> is gone
//
// With ZORVIK_TESTHOST_HOLD_AT_EXIT=<path> set, the program creates
// <path>.held once the agent's entry point has returned (its runtime stopped)
// and waits until <path> is gone before it exits, so that a test can look at
// what still runs in it.
//
// Everything else is the real agent (without the RTC room modules, which
// would make every candidate need a restart): the same entry point, start-up
// and main loop.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "agent/cli.hpp"
#include "agent/module_registry.hpp"
#include "common/fs.hpp"
#include "config/profile.hpp"
#include "runtime/module.hpp"
#include "runtime/module_context.hpp"
#include "transport/transport.hpp"

namespace {

using zorvik_core::Profile;

struct ProbeSettings {
  std::string unhealthy_file;
  long stop_delay_ms = 0;
  std::string generation;
  std::string start_error;
  std::string start_hold_file;
  std::string health_hold_file;
};

ProbeSettings probe_settings(const Profile& profile) {
  ProbeSettings s;
  const auto* section = profile.section("probe");
  if (!section || !section->node().IsMap()) return s;
  const YAML::Node& node = section->node();
  if (node["unhealthy_file"]) s.unhealthy_file = node["unhealthy_file"].as<std::string>();
  if (node["stop_delay_ms"]) s.stop_delay_ms = node["stop_delay_ms"].as<long>();
  if (node["generation"]) s.generation = node["generation"].as<std::string>();
  if (node["start_error"]) s.start_error = node["start_error"].as<std::string>();
  if (node["start_hold_file"]) s.start_hold_file = node["start_hold_file"].as<std::string>();
  if (node["health_hold_file"]) s.health_hold_file = node["health_hold_file"].as<std::string>();
  return s;
}

class ProbeModule final : public zorvik_core::runtime::Module {
 public:
  explicit ProbeModule(ProbeSettings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "probe"; }
  zorvik::Status init(zorvik_core::ModuleContext&) override { return {}; }
  zorvik::Status start(zorvik_core::ModuleContext& ctx) override {
    if (settings_.start_error.empty() && settings_.start_hold_file.empty()) return {};
    // Fails or holds only with the connection up, so there is a live transport to close.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.transport()->is_connected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (!settings_.start_hold_file.empty() && std::filesystem::exists(settings_.start_hold_file) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (settings_.start_error.empty()) return {};
    return zorvik::fail(settings_.start_error);
  }
  zorvik::Status stop(zorvik_core::ModuleContext&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.stop_delay_ms));
    return {};
  }
  zorvik::Status managed_health(zorvik_core::ModuleContext&) override {
    if (!settings_.health_hold_file.empty()) {
      (void)zorvik::write_file_atomic(settings_.health_hold_file + ".held", "");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::filesystem::exists(settings_.health_hold_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (settings_.unhealthy_file.empty() || !std::filesystem::exists(settings_.unhealthy_file)) return {};
    auto text = zorvik::read_file(settings_.unhealthy_file).value_or("");
    return zorvik::fail(text.empty() ? std::string("probe unhealthy") : text);
  }
  zorvik::Result<bool> validate_managed_profile(const Profile& candidate,
                                                const zorvik_core::runtime::ConfigProvenance&) override {
    return probe_settings(candidate).generation != settings_.generation;
  }
  zorvik::Result<bool> apply_managed_profile(zorvik_core::ModuleContext&, const Profile& candidate,
                                             const zorvik_core::runtime::ConfigProvenance&,
                                             const zorvik_core::runtime::DetailReporter&) override {
    settings_ = probe_settings(candidate);
    return false;
  }

 private:
  ProbeSettings settings_;
};

class ProbeFactory final : public zorvik_core::runtime::ModuleFactory {
 public:
  zorvik::Result<std::unique_ptr<zorvik_core::runtime::Module>> build(const Profile& profile) const override {
    return std::make_unique<ProbeModule>(probe_settings(profile));
  }
};

// Holds the ending process as the header says; nothing without the variable.
void hold_at_exit() {
  const char* hold = std::getenv("ZORVIK_TESTHOST_HOLD_AT_EXIT");
  if (hold == nullptr || *hold == '\0') return;
  const std::string path = hold;
  if (!zorvik::write_file_atomic(path + ".held", "")) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(path) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  const int status = zorvik_agent::main_entry(argc, argv, [] {
    auto r = zorvik_agent::registry();
    // The room modules take no candidate without a restart, which would
    // hide what the probe module's settings ask for.
    r.erase("rtc");
    r.erase("livekit-rtc");
    r.emplace("probe", std::make_shared<ProbeFactory>());
    return r;
  });
  hold_at_exit();
  return status;
}
