#pragma once
// What the Python and Node.js collector tests share: a fixture tree holding a
// host root (the fixed system folders) and a home folder, and a run of a
// collector as the unprivileged test user.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inventory/collectors/lang_scan.hpp"
#include "inventory/host_paths.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::testing {

// `tmp`/host stands for "/", `tmp`/home is HOME, the scan roots are unset (so
// the home folder is searched) and the named variables are unset.
struct LangHostFixture {
  zorvik::testing::TempDir tmp;
  zorvik::testing::ScopedEnv env;
  std::filesystem::path host = tmp / "host";
  std::filesystem::path home = tmp / "home";
  explicit LangHostFixture(std::initializer_list<const char*> unset) {
    std::filesystem::create_directories(host);
    std::filesystem::create_directories(home);
    env.set("HOME", home.string()).unset("ZORVIK_SBOM_SCAN_ROOTS");
    for (const char* v : unset) env.unset(v);
    inventory::set_host_root_for_test(host);
  }
  ~LangHostFixture() { inventory::set_host_root_for_test(std::nullopt); }
  LangHostFixture(const LangHostFixture&) = delete;
  LangHostFixture& operator=(const LangHostFixture&) = delete;

  // Opens the whole tree to the test user (folders 0755, files 0644).
  void open_to_all() const {
    namespace fs = std::filesystem;
    fs::permissions(tmp.path(), fs::perms(0755));
    for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it)
      fs::permissions(it->path(), it->is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
};

// (name, version) of each row, after checking the fields every language row
// shares: kind "library", the source, scope "machine", collected at "t0", no
// vendor.
inline std::vector<std::pair<std::string, std::string>> lang_pairs(const inventory::Rows& rows,
                                                                   std::string_view source) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.kind == "library" && r.source == source && r.scope == "machine" && r.collected_at == "t0" &&
                !r.vendor)
        << r.name;
    out.emplace_back(r.name, r.version);
  }
  return out;
}

// The names of the rows `collect` returns as the test user, each followed by
// ";"; none when the test user is not available.
inline std::optional<std::string> names_as_test_user(const std::function<inventory::Rows()>& collect) {
  return zorvik::testing::run_as_test_user([&] {
    std::string names;
    for (const auto& r : collect()) names += r.name + ";";
    return names;
  });
}

}  // namespace zorvik_agent::testing
