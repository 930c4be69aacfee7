#pragma once
// The invoke child as its parent runs it: the real agent executable started
// with `__invoke-node` under a temporary agent root, with plug-ins (C shared
// objects built by the test suite) copied under the root and registered in a
// real registry.db. Each plug-in creates "<markers>/<variant>.loaded" when it
// is loaded, so a test can tell that a refused file never was.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "node/registry/registry.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node::testing {

namespace fs = std::filesystem;
using zorvik::testing::must;

inline fs::path built_plugin(const std::string& variant) {
  return fs::path(ZORVIK_TEST_NODE_DIR) / ("test_node_" + variant + ".so");
}

// What a child printed and how it ended; the outcome when it printed one
// well-formed line.
struct ChildRun {
  zorvik::testing::ProcessResult process;
  std::optional<std::int32_t> code;
  std::string message;
};

class InvokeChildTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return root_.path(); }
  fs::path registry_path() const { return root_ / "data/registry.db"; }

  // Copies the variant's library under the root as nodes/<domain>.so.
  fs::path place(const std::string& variant, const std::string& domain) const {
    fs::path path = root_ / ("nodes/" + domain + ".so");
    fs::create_directories(path.parent_path());
    fs::copy_file(built_plugin(variant), path, fs::copy_options::overwrite_existing);
    return path;
  }

  struct Install {
    bool enabled = true;
    std::uint32_t abi_version = 1;
    std::vector<std::string> signers{};
    std::int64_t trust_list_version = 0;
  };
  // Places the variant for `domain` and registers it with an install record
  // of the copy's digest; returns the copy's path.
  fs::path install(const std::string& domain, const std::string& variant, const Install& how) const {
    fs::path path = place(variant, domain);
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = domain;
    record.version = "1.0.0";
    record.abi_version = how.abi_version;
    record.path = path.string();
    record.source = "ota";
    record.enabled = how.enabled;
    zorvik_agent::node::registry::InstallRecord provenance;
    provenance.sha256 = digest_hex(path);
    provenance.signers = how.signers;
    provenance.trust_list_version_at_install = how.trust_list_version;
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    auto stored = registry.upsert_preserving_enabled_with_install(record, provenance);
    EXPECT_TRUE(stored) << stored.error().render();
    return path;
  }
  fs::path install(const std::string& domain, const std::string& variant) const {
    return install(domain, variant, Install{});
  }

  static std::string digest_hex(const fs::path& path) { return zorvik::sha256_hex(must(zorvik::read_file(path))); }

  // A command as the dispatcher writes it; `params` and `context` are JSON
  // texts, left out when empty.
  static std::string command(const std::string& domain, const std::string& op, const std::string& params = "",
                             const std::string& context = "") {
    std::string out = R"({"protocol_version":1,"request_id":"req-1","domain":)" + zorvik::Json(domain).dump() +
                      R"(,"op":)" + zorvik::Json(op).dump();
    if (!params.empty()) out += R"(,"params":)" + params;
    if (!context.empty()) out += R"(,"context":)" + context;
    return out + "}";
  }

  // Runs `zorvik-agent __invoke-node` with `input` on its standard input.
  ChildRun run_child(const std::string& input) const {
    zorvik::testing::RunOptions o;
    o.args = {zorvik::testing::bin_path("zorvik-agent").string(), "__invoke-node"};
    o.env = {{"ZORVIK_ROOT", root().string()},
             {"ZORVIK_DATA_DIR", std::nullopt},
             {"TEST_NODE_MARKERS", markers_.path().string()}};
    o.stdin_data = input;
    ChildRun run{zorvik::testing::run_process(o), std::nullopt, ""};
    const std::string& out = run.process.out;
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return run;
    auto line = zorvik::parse_ordered_json_strict(out);
    if (!line || !line->is_object() || line->size() != 2 || line->begin().key() != "return_code" ||
        !(*line)["return_code"].is_number_integer() || !(*line)["return_message"].is_string())
      return run;
    run.code = (*line)["return_code"].get<std::int32_t>();
    run.message = (*line)["return_message"].get<std::string>();
    return run;
  }

  bool loaded(const std::string& variant) const { return fs::exists(markers_ / (variant + ".loaded")); }

  zorvik::testing::TempDir root_;
  zorvik::testing::TempDir markers_;
};

}  // namespace zorvik_agent::node::testing
