#pragma once
// A Mac's browser side for the tests: the test user's home with Chrome's
// folders ("Local State", NativeMessagingHosts), LaunchAgents and
// Applications/Google Chrome.app, and a fake app bundle laid out as the
// build ships it, holding a copy of the built helper and
// Resources/Chrome/{node, adapter/host.mjs, adapter/broker.mjs,
// adapter/extension.json}. `node` is the machine's Node.js. The host script
// records its arguments (one JSON array per run) in host-calls.jsonl of the
// fixture's out_ folder; the broker script is whatever a test gives.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "job_domain_fixture.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

inline constexpr const char* kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* kHostName = "com.zorvik.lumbra_test";

// The machine's Node.js: node or nodejs on the PATH; none without one.
inline std::optional<fs::path> nodeRuntime() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path dir = dirs.substr(start, end - start);
    for (const char* name : {"node", "nodejs"})
      if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return dir / name;
    start = end + 1;
  }
  return std::nullopt;
}

// The descriptor text for `id` and `host`.
inline std::string descriptorText(const std::string& id = kExtensionId, const std::string& host = kHostName) {
  return "{\"id\":\"" + id + "\",\"host\":\"" + host + "\"}";
}

class BrowserFixture : public JobDomainFixture {
 public:
  // What the fake app carries; a member left empty is not written.
  struct App {
    std::string descriptor = descriptorText();
    bool node = true;
    bool host = true;
    std::string broker = "process.exit(0);\n";
  };

  void SetUp() override {
    JobDomainFixture::SetUp();
    if (IsSkipped()) return;
    // All of the user's folders on the way to Chrome's.
    for (const fs::path& p : {home_ / "Library" / "Application Support" / "Google",
                              home_ / "Library" / "Application Support" / "Google" / "Chrome",
                              home_ / "Library" / "LaunchAgents", home_ / "Applications"}) {
      fs::create_directories(p);
      fs::permissions(p, fs::perms(0755));
      chownTo(p, "zorvik-test");
    }
  }

  fs::path chromeFolder() const { return home_ / "Library/Application Support/Google/Chrome"; }
  fs::path localState() const { return chromeFolder() / "Local State"; }
  fs::path nativeHosts() const { return chromeFolder() / "NativeMessagingHosts"; }
  fs::path manifest() const { return nativeHosts() / (std::string(kHostName) + ".json"); }
  fs::path launchAgents() const { return home_ / "Library/LaunchAgents"; }
  fs::path hostCalls() const { return out_ / "host-calls.jsonl"; }

  // Chrome's "Local State", the user's, 0600.
  void writeLocalState(const std::string& text) const { put(localState(), text); }
  // Google Chrome.app in the user's Applications folder.
  void installChrome() const {
    const fs::path app = home_ / "Applications" / "Google Chrome.app";
    fs::create_directories(app / "Contents");
    chownTo(app, "zorvik-test");
  }

  // Builds <dir>/<folder>/Zorvik Lumbra.app as `app` says and answers the
  // path of its helper; the folder is made when new.
  fs::path makeApp(const App& app = App{}, const std::string& folder = "apps") const {
    const fs::path contents = dir_.path() / folder / "Zorvik Lumbra.app" / "Contents";
    const fs::path chrome = contents / "Resources" / "Chrome";
    fs::create_directories(chrome / "adapter");
    fs::create_directories(contents / "Helpers");
    for (fs::path p = chrome / "adapter"; p != dir_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    const fs::path helper = contents / "Helpers" / "zorvik-lumbra-helper";
    fs::copy_file(zorvik::testing::bin_path("zorvik-lumbra-helper"), helper, fs::copy_options::overwrite_existing);
    // The build bundle's stand-ins, where the helper looks for them.
    const fs::path standins = zorvik::testing::bin_path("zorvik-lumbra-helper").parent_path().parent_path() /
                              "Zorvik Lumbra.app" / "Contents" / "libexec";
    std::error_code ec;
    fs::remove(contents / "libexec", ec);
    if (fs::exists(standins)) fs::create_directory_symlink(standins, contents / "libexec");
    auto write = [&](const fs::path& p, const std::string& text) {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
      fs::permissions(p, fs::perms(0644));
    };
    fs::remove(chrome / "node", ec);
    if (app.node) {
      auto node = nodeRuntime();
      if (!node) throw std::runtime_error("no Node.js on the PATH (scripts/install-deps.sh installs nodejs)");
      fs::create_symlink(*node, chrome / "node");
    }
    fs::remove(chrome / "adapter" / "host.mjs", ec);
    if (app.host)
      write(chrome / "adapter" / "host.mjs",
            "import { appendFileSync } from 'node:fs';\n"
            "appendFileSync(" +
                nlohmann::json(hostCalls().string()).dump() +
                ", JSON.stringify(process.argv.slice(2)) + '\\n');\n");
    fs::remove(chrome / "adapter" / "broker.mjs", ec);
    if (!app.broker.empty()) write(chrome / "adapter" / "broker.mjs", app.broker);
    fs::remove(chrome / "adapter" / "extension.json", ec);
    if (!app.descriptor.empty()) write(chrome / "adapter" / "extension.json", app.descriptor);
    return helper;
  }

  // The test user's world as seen by a helper in the fake app.
  LumbraEnvironment appEnvironment(const fs::path& helper) const {
    auto env = jobs();
    env.helperPath = helper.string();
    env.fileExists = [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; };
    return env;
  }
};

}  // namespace zorvik::lumbra::testing
