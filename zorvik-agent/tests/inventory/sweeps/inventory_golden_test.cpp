// The digest reports and full reports of the three inventories of one
// generated machine, byte for byte against the files in golden/: the
// software rows the agent's collectors find in the benchmark's generated
// tree (bench/software_sweep_tree.py) with a source of rows that reach every
// member and every rule of an entry, and generated hardware and policy rows
// of the same kinds. Report ids are random and are written as "<report_id>";
// each chunk is kept as its size and SHA-256.
//
// ZORVIK_GOLDEN_WRITE=1 writes the files afresh instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/time.hpp"
#include "inventory/collectors/inventory_sw_fixture.hpp"
#include "inventory/host_paths.hpp"
#include "inventory/sweeps/collector_table.hpp"
#include "inventory/sweeps/inventory_service_fixture.hpp"
#include "platform/process.hpp"

namespace {

using namespace zorvik_agent::testing;
using zorvik::Json;
using zorvik::testing::must;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

constexpr std::string_view kAt = "2026-03-04T05:06:07Z";
constexpr std::uint64_t kChunkCap = 16384;

const fs::path kSourceDir = ZORVIK_TEST_SOURCE_DIR;

// Every n-th of a run of rows gets the optional member.
std::optional<std::string> every(int i, int n, std::string text) {
  return i % n == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// Software rows that reach what the tree's packages do not: every optional
// member, computed and given purl and CPE, installer flags, user scopes,
// superseded rows, malformed UTF-8 and rows too large for a chunk.
std::vector<store::InventoryRow> edge_software_rows() {
  std::vector<store::InventoryRow> rows;
  const char* kinds[] = {"application", "package", "os_package", "library"};
  const char* arches[] = {"", "arm64", "x86_64", "universal"};
  for (int i = 0; i < 120; ++i) {
    store::InventoryRow r;
    r.kind = kinds[i % 4];
    r.source = "golden";
    r.name = fmt::format("edge-{:03d}", i);
    r.version = i % 9 == 0 ? "" : fmt::format("{}.{}", i % 5, i % 11);
    r.arch = arches[i % 4];
    r.vendor = every(i, 2, fmt::format("Vendor {}", i % 7));
    r.installed_at = every(i, 3, "2025-01-02T03:04:05Z");
    r.purl = every(i, 5, fmt::format("pkg:generic/edge-{}@1", i));
    r.cpe = every(i, 7, fmt::format("cpe:2.3:a:edge:edge-{}:1:*:*:*:*:*:*:*", i));
    r.license_spdx = every(i, 4, "MIT");
    r.supplier = every(i, 6, "Supplier \"quoted\"\n");
    if (i % 8 == 1) {
      r.scope = "user";
      r.scope_id = std::to_string(500 + i);
      r.scope_label = fmt::format("user{}", i);
    }
    r.registry_subkey = every(i, 10, "HKLM\\Software\\Edge");
    r.product_code = every(i, 11, "{0000-1111}");
    if (i % 3 == 1) r.installer = i % 2 == 0;
    r.appx_package_full_name = every(i, 13, "Edge_1.0_x64__abc");
    r.appx_package_family_name = every(i, 13, "Edge_abc");
    r.appx_scope = every(i, 13, "machine");
    r.superseded = i % 17 == 3;
    rows.push_back(std::move(r));
  }
  rows[20].name = "bad-\xff\xfe-utf8-\xc3";
  rows[21].name = "caf\xc3\xa9 \xe2\x98\x83 \x01 tab\t";
  rows[40].name = std::string(20000, 'x');  // left out of the full report
  rows[41].version = std::string(17000, 'v');
  rows[41].source = "golden";
  return rows;
}

std::vector<inv::HardwareRow> hardware_rows() {
  std::vector<inv::HardwareRow> rows;
  const char* kinds[] = {"cpu", "memory", "disk", "usb", "network_interface", "display", "audio"};
  for (int i = 0; i < 300; ++i) {
    inv::HardwareRow r;
    r.kind = kinds[i % 7];
    r.name = fmt::format("{} {}", r.kind, i);
    r.identifier = fmt::format("{}/{}", r.kind, i);
    r.vendor = every(i, 2, "Vendor\xe2\x84\xa2");
    r.model = every(i, 3, fmt::format("Model {}", i % 13));
    r.version = every(i, 4, fmt::format("fw {}", i % 5));
    if (i % 5 != 0) r.capacity = (i % 5 == 1) ? -i : std::int64_t{i} * 1073741824;
    if (i % 3 != 2) {
      Json p = {{"bus", "pci"}, {"index", i}, {"ratio", 0.5 + i}, {"flags", {true, false, nullptr}}};
      if (i % 6 == 0) p["nested"] = {{"z", "last"}, {"a", {{"deep", "\xe2\x98\x83"}}}};
      r.properties = std::move(p);
    }
    r.superseded = i % 23 == 4;
    r.collected_at = std::string(kAt);
    rows.push_back(std::move(r));
  }
  rows[30].name = "bad-\xff-hw";
  rows[31].properties = Json{{"blob", std::string(20000, 'b')}};  // left out of the full report
  rows[32].model = std::string(300, 'm');
  return rows;
}

std::vector<inv::PolicyRow> policy_rows() {
  std::vector<inv::PolicyRow> rows;
  const char* kinds[] = {"setting", "profile", "firewall", "encryption", "gatekeeper"};
  const char* scopes[] = {"machine", "user"};
  for (int i = 0; i < 200; ++i) {
    inv::PolicyRow r;
    r.kind = kinds[i % 5];
    r.source = i % 3 == 0 ? "managed_prefs" : "direct_probe";
    r.scope = scopes[i % 2];
    r.identifier = fmt::format("com.example.policy.{}", i);
    r.name = fmt::format("Policy {}", i);
    r.category = every(i, 2, "security");
    r.value = every(i, 3, fmt::format("{}", i * 7));
    r.enforced = i % 4 == 1;
    r.authority = every(i, 5, "mdm");
    if (i % 4 != 3) r.properties = Json{{"payload", fmt::format("p{}", i)}, {"n", i}};
    r.superseded = i % 19 == 2;
    r.collected_at = std::string(kAt);
    rows.push_back(std::move(r));
  }
  rows[50].value = "bad-\xc0\xaf-value";
  rows[51].properties = Json{{"blob", std::string(20000, 'p')}};  // left out of the full report
  return rows;
}

class InventoryGolden : public InventoryServiceTest {
 protected:
  InventoryGolden() {
    const fs::path generator = kSourceDir / "../../../../bench/software_sweep_tree.py";
    must(zorvik_core::platform::run_command("/usr/bin/python3", {generator.string(), tree_.string()}));
    env_.set("HOME", (tree_ / "home").string());
    put_first_on_path(env_, tree_ / "path");
    for (const char* name :
         {"ZORVIK_SBOM_SCAN_ROOTS", "ZORVIK_SBOM_MAVEN_ROOTS", "ZORVIK_SBOM_EDITOR_ROOTS", "ZORVIK_SBOM_KEXT_ROOTS",
          "ZORVIK_SBOM_SYSEXT_ROOTS", "ZORVIK_SBOM_PROC_ROOT", "ZORVIK_SBOM_NET_ROOT", "ZORVIK_SBOM_CLAUDE_ROOT",
          "ZORVIK_SBOM_MCP_HOME", "ZORVIK_SBOM_SHELL_HOME", "NUGET_PACKAGES", "NPM_CONFIG_PREFIX", "ZSH_CUSTOM",
          "ANTIDOTE_HOME", "ZDOTDIR"})
      env_.unset(name);
    inv::set_host_root_for_test(tree_ / "root");
  }
  ~InventoryGolden() override { inv::set_host_root_for_test(std::nullopt); }

  // The entries the generator lays packages out for, less those that read
  // this machine (os, capabilities) or a tool the tests do not build (pkgutil).
  std::vector<inv::CollectorEntry> table() {
    std::set<std::string> laid_out;
    std::ifstream in(tree_ / "expected.tsv");
    for (std::string entry, source, count; in >> entry >> source >> count;) laid_out.insert(entry);
    for (const char* live : {"os", "capabilities", "pkgutil"}) laid_out.erase(live);
    std::vector<inv::CollectorEntry> out;
    for (const auto& e : inv::collector_table())
      if (laid_out.contains(e.name)) out.push_back(e);
    EXPECT_GE(out.size(), 20u);
    out.push_back(inv::CollectorEntry{"golden", [](store::InventoryStore& s, const store::TenantStamp& t,
                                                   std::string_view, inv::Deadline, const inv::CollectorInputs&) {
                                        return inv::store_source_rows(s, "golden", edge_software_rows(), t);
                                      }});
    return out;
  }

  inv::ServiceOptions options() {
    inv::ServiceOptions o;
    o.table = table();
    o.clock.wall = [] { return must(zorvik::parse_rfc3339(kAt)); };
    o.hardware.hardware = [](std::string_view) -> zorvik::Result<std::vector<inv::HardwareRow>> {
      return hardware_rows();
    };
    o.policy = [](std::string_view, inv::Deadline) -> zorvik::Result<std::vector<inv::PolicyRow>> {
      return policy_rows();
    };
    return o;
  }

  // The digest report in full, then one line per chunk of the full report.
  std::string record(const std::string& digest_topic, const std::string& full_topic) {
    static const std::regex report_id(R"("report_id":"[0-9a-f-]{36}")");
    std::ostringstream out;
    for (const auto& row : must(store_->outbox()->outbox_drain_due(100000))) {
      if (row.topic == digest_topic) out << "digest " << row.payload << "\n";
      if (row.topic != full_topic) continue;
      const std::string payload = std::regex_replace(row.payload, report_id, R"("report_id":"<report_id>")");
      const Json chunk = Json::parse(payload);
      out << fmt::format("chunk {}/{} entries {} bytes {} sha256 {}{}\n", chunk["chunk_index"].get<int>(),
                         chunk["chunk_count"].get<int>(), chunk["entries"].size(), payload.size(),
                         zorvik::sha256_hex(payload), chunk.contains("excluded") ? " excluded" : "");
      if (chunk.contains("excluded") && chunk["chunk_index"] == 0)
        out << "excluded " << chunk["excluded"].dump() << "\n";
    }
    return out.str();
  }

  void check(const std::string& name, const std::string& actual) {
    const fs::path file = kSourceDir / "golden" / (name + ".txt");
    if (const char* w = std::getenv("ZORVIK_GOLDEN_WRITE"); w && std::string_view(w) == "1") {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << actual;
      return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << name;
  }

  TempDir scratch_;
  fs::path tree_ = scratch_ / "tree";
  ScopedEnv env_;
};

TEST_F(InventoryGolden, DigestsAndFullReportsOfTheGeneratedMachineAreUnchanged) {
  auto service = make({}, options(), kChunkCap);
  EXPECT_EQ(must(service->collect_and_publish_sbom()), 5161u);
  check("software", record(topics_.digest_topic, topics_.full_topic));
  EXPECT_EQ(must(service->collect_and_publish_hbom()), 300u);
  check("hardware", record(topics_.hw_digest_topic, topics_.hw_full_topic));
  EXPECT_EQ(must(service->collect_and_publish_pbom()), 200u);
  check("policy", record(topics_.policy_digest_topic, topics_.policy_full_topic));
}

}  // namespace
