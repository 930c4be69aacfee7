// Homebrew through a fake `brew` first on PATH that logs its arguments: the
// report's formulae and casks, the plain listing when the report fails, no
// rows without Homebrew, and the report's reading rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inventory/collectors/collect_darwin.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/collectors/tool_limits.hpp"

namespace {

using namespace zorvik_agent::inventory;
using namespace zorvik_agent::testing;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

// A fake brew: `--prefix` runs `prefix`, `info ...` prints <dir>/info.json
// after `info`, `list --versions` prints <dir>/list after `list`.
struct FakeBrew {
  TempDir dir;
  ScopedEnv env;
  FakeBrew(const std::string& info_json, const std::string& list, const std::string& prefix = "echo /opt/homebrew",
           const std::string& info = "", const std::string& list_cmd = "") {
    dir.write("info.json", info_json);
    dir.write("list", list);
    auto script = dir.write("bin/brew", "#!/bin/sh\necho \"$@\" >> " + (dir / "log").string() +
                                            "\ncase \"$1\" in\n"
                                            "  --prefix) " +
                                            prefix +
                                            " ;;\n"
                                            "  info) " +
                                            info + "\n cat " + (dir / "info.json").string() +
                                            " ;;\n"
                                            "  list) " +
                                            list_cmd + "\n cat " + (dir / "list").string() +
                                            " ;;\n"
                                            "esac\n");
    std::filesystem::permissions(script, static_cast<std::filesystem::perms>(0755));
    put_first_on_path(env, dir / "bin");
  }
  std::vector<std::string> log() const { return log_lines(dir / "log"); }
};

struct Want {
  std::string name, version;
  std::optional<std::string> license;
  bool operator==(const Want&) const = default;
};
std::vector<Want> summary(const std::vector<zorvik_agent::inventory::store::InventoryRow>& rows) {
  std::vector<Want> out;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.kind == "os_package" && r.source == "brew" && !r.vendor && r.collected_at == "t0") << r.name;
    out.push_back({r.name, r.version, r.license_spdx});
  }
  return out;
}

const char* kReport = R"({
  "formulae": [
    {"name": "wget", "installed": [{"version": "1.21"}, {"version": "1.20"}], "versions": {"stable": "1.22"},
     "license": " GPL-3.0-or-later ", "desc": "ignored"},
    {"name": "jq", "installed": [], "versions": {"stable": "1.7"}, "license": "   "},
    {"name": "nover", "installed": [{"version": null}], "versions": {"stable": null}, "license": null},
    {"name": "bare"}
  ],
  "casks": [{"token": "firefox", "version": "120.0"}, {"token": "nullver", "version": null}]
})";

TEST(InventorySwBrew, FormulaeThenCasksFromTheReport) {
  FakeBrew brew(kReport, "ignored 1\n");
  EXPECT_EQ(summary(must(collectors::collect_darwin::collect_brew_live("t0"))),
            (std::vector<Want>{{"wget", "1.21", "GPL-3.0-or-later"},
                               {"jq", "1.7", std::nullopt},
                               {"nover", "", std::nullopt},
                               {"bare", "", std::nullopt},
                               {"firefox", "120.0", std::nullopt},
                               {"nullver", "", std::nullopt}}));
  EXPECT_EQ(brew.log(), (std::vector<std::string>{"--prefix", "info --json=v2 --installed"}));
}

TEST(InventorySwBrew, WithoutTheReportThePlainListingGivesNameAndFirstVersion) {
  CollectorToolLimits limits;
  limits.brew = std::chrono::seconds(2);
  struct Case {
    const char* what;
    const char* info;  // runs before the report is printed
    const char* list;  // runs before the listing is printed
    std::vector<Want> want;
    std::vector<std::string> log;
  };
  const std::vector<std::string> all = {"--prefix", "info --json=v2 --installed", "list --versions"};
  const std::vector<Want> listed = {{"wget", "1.21", std::nullopt}, {"jq", "", std::nullopt}};
  const Case cases[] = {
      {"report fails", "exit 1", "", listed, all},
      {"report runs past its limit", "exec sleep 600", "", listed, all},
      {"both fail", "exit 1", "exit 1", {}, all},
  };
  set_collector_tool_limits_for_test(limits);
  for (const auto& c : cases) {
    FakeBrew brew(kReport, "wget 1.21 1.20\n\n   \n  jq  \r\n", "echo /opt/homebrew", c.info, c.list);
    auto rows = collectors::collect_darwin::collect_brew_live("t0");
    ASSERT_TRUE(rows) << c.what << ": " << rows.error().render();
    EXPECT_EQ(summary(*rows), c.want) << c.what;
    EXPECT_EQ(brew.log(), c.log) << c.what;
  }
  set_collector_tool_limits_for_test(std::nullopt);
}

TEST(InventorySwBrew, NoHomebrewNoRows) {
  {
    FakeBrew brew(kReport, "wget 1\n", "exit 1");  // `brew --prefix` fails
    EXPECT_TRUE(must(collectors::collect_darwin::collect_brew_live("t0")).empty());
    EXPECT_EQ(brew.log(), std::vector<std::string>{"--prefix"});
  }
  ScopedEnv env;
  env.set("PATH", "/nonexistent");
  EXPECT_TRUE(must(collectors::collect_darwin::collect_brew_live("t0")).empty());
}

TEST(InventorySwBrew, AnUnreadableReportFailsTheCollector) {
  struct Case {
    const char* json;
    const char* error;  // of parse_brew_info; empty: it reads
  };
  const Case cases[] = {
      {R"({"formulae": [{"versions": {"stable": "1"}}]})", "formulae[0]: missing name"},
      {R"({"casks": [{"version": "1"}]})", "casks[0]: missing token"},
      {R"({"formulae": [{"name": "a", "name": "b"}]})", "*"},  // a member given twice
      {R"({"formulae": [{"name": 7}]})", "formulae[0].name: expected a string, got an integer"},
      {R"({"formulae": [{"name": "a", "license": ["MIT"]}]})",
       "formulae[0].license: expected a string or null, got an array"},
      {R"({"formulae": [{"name": "a", "installed": [{"version": 1}]}]})",
       "formulae[0].installed[0].version: expected a string or null, got an integer"},
      {R"({"casks": {}})", "casks: expected an array, got an object"},
      {R"([])", "document: expected an object, got an array"},
      {"{", "*"},
      {R"({"other": 1})", ""},
      {R"({"formulae": [{"name": "a", "versions": null}]})", ""},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(collectors::collect_darwin::parse_brew_info(c.json));
    if (std::string(c.error) == "*")
      EXPECT_FALSE(got.empty()) << c.json;
    else
      EXPECT_EQ(got, c.error) << c.json;
  }
  FakeBrew brew(R"({"formulae": [{"versions": {}}]})", "wget 1\n");
  EXPECT_EQ(outcome(collectors::collect_darwin::collect_brew_live("t0")), "parse brew info json");
  EXPECT_EQ(brew.log(), (std::vector<std::string>{"--prefix", "info --json=v2 --installed"}));  // no fallback
}

}  // namespace
