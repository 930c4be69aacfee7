// The service-runtime module: its settings, the actions it runs through the
// launchd service manager, and its control and status topics over a real broker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "module_registry.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/platform_host.hpp"
#include "serviceruntime.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
using zorvik_core::Profile;
namespace fs = std::filesystem;
namespace host_tools = zorvik_core::platform::host_tools;

namespace {

// Fake service tools written as shell scripts, in place of the stand-in folder.
struct FakeTools {
  TempDir dir;
  FakeTools() { host_tools::set_stand_in_dir_for_test(dir.path()); }
  ~FakeTools() { host_tools::set_stand_in_dir_for_test(std::nullopt); }
  void add(const std::string& name, const std::string& body) {
    auto p = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, static_cast<fs::perms>(0755));
  }
};

}  // namespace

TEST(ServiceRuntimeSettings, EffectiveNameAndManagedChecks) {
  struct Case {
    const char* yaml;
    const char* name;  // nullptr: the section does not decode
  } cases[] = {
      {"name: a\n", "zorvik"},
      {"service-runtime: {}\n", "zorvik"},
      {"service-runtime:\n  service_name: \"   \"\n", "zorvik"},
      {"service-runtime:\n  service_name: \" agent \"\n", " agent "},
      {"service-runtime:\n  service_name: agent\n  other: 1\n", "agent"},
      {"service-runtime:\n  service_name: a\n  service_name: b\n", nullptr},
      {"service-runtime:\n  service_name: [a]\n", nullptr},
      {"service-runtime: 5\n", nullptr},
  };
  ServiceRuntimeModuleFactory factory;
  for (const auto& c : cases) {
    auto p = Profile::from_yaml_text(std::string("connection: {}\n") + c.yaml);
    if (!p) {
      EXPECT_EQ(c.name, nullptr) << c.yaml << ": " << p.error().render();
      continue;
    }
    auto config = decode_service_runtime_config(*p);
    if (!c.name) {
      ASSERT_FALSE(config) << c.yaml;
      EXPECT_EQ(config.error().message(), "decode profile section service-runtime") << c.yaml;
      EXPECT_FALSE(factory.validate_managed(*p)) << c.yaml;
      continue;
    }
    ASSERT_TRUE(config) << c.yaml << ": " << config.error().render();
    EXPECT_EQ(effective_service_name(*config), c.name) << c.yaml;
    EXPECT_TRUE(factory.validate_managed(*p)) << c.yaml;
  }
}

TEST(ServiceRuntimeSettings, RegistryHoldsTheWorkingFactories) {
  auto reg = registry();
  EXPECT_EQ(registry_names(reg), std::vector<std::string>{"service-runtime"});
  auto module = reg.at("service-runtime")->build(Profile{});
  ASSERT_TRUE(module);
  EXPECT_EQ((*module)->name(), "service-runtime");
  EXPECT_TRUE((*module)->dependencies().empty());
}

TEST(ServiceRuntimeReports, MembersInNameOrder) {
  EXPECT_EQ(service_status_report("darwin", "zorvik", "running"),
            R"({"os":"darwin","service":"zorvik","status":"running"})");
  EXPECT_EQ(service_error_report("darwin", "zorvik", "launchctl: \"x\""),
            R"({"error":"launchctl: \"x\"","os":"darwin","service":"zorvik","status":"error"})");
}

TEST(ServiceRuntimeActions, RunThroughTheServiceManager) {
  FakeTools tools;
  TempDir state;
  auto calls = state / "calls";
  // Every call is logged; "stop" fails while the file stop-fails exists, and
  // the job shows a PID once it was started.
  tools.add("launchctl", "echo \"$@\" >> " + calls.string() +
                             "\n"
                             "case \"$1\" in\n"
                             "  stop) [ -e " +
                             (state / "stop-fails").string() +
                             " ] && { echo busy >&2; exit 1; }\n"
                             "        rm -f " +
                             (state / "up").string() +
                             ";;\n"
                             "  start) touch " +
                             (state / "up").string() +
                             ";;\n"
                             "  list) [ -e " +
                             (state / "up").string() +
                             " ] && printf '42\\t0\\tcom.zorvik.svc\\n' "
                             "|| printf -- '-\\t0\\tcom.zorvik.svc\\n';;\n"
                             "esac\ntrue");
  auto platform = zorvik_core::platform::new_host_platform(state / "c", state / "d", state / "t");
  auto run = [&](std::string_view action) {
    fs::remove(calls);
    std::string report = run_service_action(*platform, "svc", action);
    auto log = zorvik::read_file(calls);
    return report + " | " + (log ? *log : std::string());
  };

  EXPECT_EQ(run("start"), R"({"os":"darwin","service":"svc","status":"running"} | start com.zorvik.svc)"
                          "\nlist\n");
  EXPECT_EQ(run(""), R"({"os":"darwin","service":"svc","status":"running"} | list)"
                     "\n");
  EXPECT_EQ(run("status"), R"({"os":"darwin","service":"svc","status":"running"} | list)"
                           "\n");
  EXPECT_EQ(run("stop"), R"({"os":"darwin","service":"svc","status":"not-found"} | stop com.zorvik.svc)"
                         "\nlist\n");
  EXPECT_EQ(run("restart"), R"({"os":"darwin","service":"svc","status":"running"} | stop com.zorvik.svc)"
                            "\nstart com.zorvik.svc\nlist\n");
  // Actions are compared exactly; nothing is run for an unknown one.
  EXPECT_EQ(run("Restart"),
            R"({"error":"unsupported service action: Restart","os":"darwin","service":"svc","status":"error"} | )");
  // A restart whose stop fails does not start, and reports the stop error.
  ASSERT_TRUE(zorvik::write_file_atomic(state / "stop-fails", "", 0600));
  EXPECT_EQ(run("restart"),
            R"({"error":"launchctl: busy","os":"darwin","service":"svc","status":"error"} | stop com.zorvik.svc)"
            "\n");
  // A failing status query gives the error form too.
  tools.add("launchctl", "echo gone >&2; exit 3");
  EXPECT_EQ(run("status"), R"({"error":"launchctl: gone","os":"darwin","service":"svc","status":"error"} | )");
}
