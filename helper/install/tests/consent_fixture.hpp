#pragma once
// A complete install for the consent commands and the node listing: the
// enrolled root of LumbraRoot with the built agent selected in slots/a, a
// launcher beside the slots, and the agent's node registry data/registry.db
// written by the registry itself. The helper runs as a whole process as the
// test user.

#include <signal.h>

#include <nlohmann/json.hpp>

#include "node/registry/registry.hpp"
#include "root_builder.hpp"
#include "testing/env.hpp"

namespace zorvik::lumbra::testing {

class ConsentRoot : public LumbraRoot {
 public:
  void SetUp() override {
    LumbraRoot::SetUp();
    if (IsSkipped()) return;
    ::signal(SIGPIPE, SIG_IGN);
  }

  // install() with the agent selected and a launcher in place.
  void complete(const std::vector<std::string>& readFolders = {}, const std::optional<std::string>& scope = {}) {
    install();
    placeAgent();
    fs::create_directory_symlink("a", root_ / "slots" / "current");
    ::lchown((root_ / "slots" / "current").c_str(), testUid(), testGid());
    const fs::path launcher = root_ / "slots" / "zorvik-launcher";
    put(launcher, "#!/bin/sh\n", fs::perms(0755));
    withLayout([&](InstallLayout& l) {
      auto state = l.readState();
      state.approvedRoots = readFolders;
      state.fileScope = scope;
      l.writeState(state);
      return std::string("ok");
    });
  }

  // Rows of the agent's node registry, as (domain, version).
  void registry(const std::vector<std::pair<std::string, std::string>>& rows) const {
    const fs::path db = root_ / "data" / "registry.db";
    {
      auto registry = zorvik_agent::node::registry::Registry::open(db);
      ASSERT_TRUE(registry) << registry.error().message();
      for (const auto& [domain, version] : rows) {
        zorvik_agent::node::registry::NodeRecord record;
        record.domain = domain;
        record.version = version;
        record.path = "/opt/nodes/" + domain + ".so";
        record.signer = "test";
        record.health = "healthy";
        record.source = "test";
        auto done = registry->upsert_preserving_enabled_with_install(record, std::nullopt);
        ASSERT_TRUE(done) << done.error().message();
      }
    }
    for (const auto& e : fs::directory_iterator(root_ / "data")) chownTo(e.path(), "zorvik-test");
  }

  HelperRun helper(const std::string& command, const std::string& request) const {
    return runHelper(zorvik::testing::bin_path("zorvik-lumbra-helper"), command, request, home_);
  }

  std::string configFile(const std::string& name) const {
    const fs::path p = root_ / "config" / name;
    return fs::exists(fs::symlink_status(p)) ? zorvik::testing::read_all(p) : std::string("<absent>");
  }

  static std::uint32_t testUid() { return ::getpwnam("zorvik-test")->pw_uid; }
  static std::uint32_t testGid() { return ::getpwnam("zorvik-test")->pw_gid; }
};

}  // namespace zorvik::lumbra::testing
