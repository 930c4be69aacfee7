// The installed-node check as the invoke child runs it, before any loading:
// the file against its install record, revocations at the install's
// trust-list version, and the one-time migration of plug-ins installed before
// install records existed (signatures checked against the OTA trust set).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/sqlite.hpp"
#include "enrollment/metadata.hpp"
#include "node/node_invoke_fixture.hpp"
#include "store/database.hpp"
#include "store/migrations.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/wire.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::node::testing {
namespace {

namespace wire = zorvik_agent::trust::codesign::wire;
using zorvik::testing::TestSigner;

class InstalledNode : public InvokeChildTest {
 protected:
  // The device's trust store over the root's state.db.
  std::shared_ptr<zorvik_agent::trust::TrustStore> trust_store() const {
    return std::make_shared<zorvik_agent::trust::TrustStore>(
        must(store::Database::open(store::default_state_db_path(root()))));
  }

  // The stored revocations become exactly `revocations`.
  void revoke(std::vector<wire::Revocation> revocations) const {
    wire::TrustList list;
    list.trust_list_version = 9;
    list.revocations = std::move(revocations);
    auto stored = trust_store()->set_codesign_effective(9, {list});
    ASSERT_TRUE(stored) << stored.error().render();
  }

  // The organisation trust set holding `signer` as its one platform key.
  void trust(const TestSigner& signer) const {
    zorvik_core::enrollment::OtaTrustKeyWire key;
    key.key_id = "platform-1";
    key.fingerprint = signer.fingerprint();
    key.algorithm = "ecdsa-p256";
    key.pem = signer.public_key_pem();
    key.role = "platform";
    key.status = "active";
    zorvik_core::enrollment::OtaTrustSetWire set;
    set.trust_version = 1;
    set.keys = {key};
    zorvik_agent::trust::signing::TrustSetChecks checks;
    checks.verify_policy_ratchet = [](auto, auto&, auto&, auto&) -> zorvik::Status { return {}; };
    checks.verify_continuity_for_apply = [](auto, auto&, auto&, bool) -> zorvik::Status { return {}; };
    auto seeded = trust_store()->seed_trust_set_if_empty(set, std::string("org-1"), checks);
    ASSERT_TRUE(seeded) << seeded.error().render();
  }

  struct LegacyRow {
    std::string domain;
    fs::path path;
    std::string signatures_json;
  };
  // A registry.db from before install records, made with the sqlite3 tool,
  // then opened once as the agent opens it at its start (which lists the
  // domains as legacy), so that children only race for the migration.
  void legacy_registry(const std::vector<LegacyRow>& rows) const {
    fs::create_directories(registry_path().parent_path());
    using zorvik::sqlite::quote_literal;
    std::string sql =
        "CREATE TABLE nodes (domain TEXT PRIMARY KEY, version TEXT NOT NULL, abi_version INTEGER NOT NULL,"
        " path TEXT NOT NULL, signer TEXT NOT NULL DEFAULT '', capabilities_json TEXT NOT NULL DEFAULT '{}',"
        " health TEXT NOT NULL DEFAULT 'unknown', last_health_at TEXT, source TEXT NOT NULL DEFAULT '',"
        " enabled INTEGER NOT NULL DEFAULT 1, installed_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
        " signatures_json TEXT NOT NULL DEFAULT '[]');";
    for (const auto& row : rows)
      sql +=
          "INSERT INTO nodes (domain, version, abi_version, path, source, installed_at, updated_at,"
          " signatures_json) VALUES (" +
          quote_literal(row.domain) + ", '0.9.0', 1, " + quote_literal(row.path.string()) +
          ", 'ota', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', " + quote_literal(row.signatures_json) + ");";
    zorvik::testing::RunOptions o;
    o.args = {"/usr/bin/sqlite3", registry_path().string(), sql};
    auto made = zorvik::testing::run_process(o);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(zorvik_agent::node::registry::Registry::open(registry_path()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_node_domains"), static_cast<std::int64_t>(rows.size()));
  }

  static std::string signatures_of(const TestSigner& signer, const std::string& fingerprint, const fs::path& file) {
    zorvik::Json sig = {{"role", "platform"},
                        {"key_fingerprint", fingerprint},
                        {"subject", "object_sha256"},
                        {"signature", must(signer.sign_file_hex(file))}};
    return zorvik::Json::array({sig}).dump();
  }

  std::int64_t count(const std::string& sql) const {
    auto db = must(zorvik::sqlite::Database::open(registry_path()));
    auto stmt = must(db.prepare(sql));
    EXPECT_TRUE(must(stmt.step()));
    return must(stmt.column<std::int64_t>(0));
  }
};

TEST_F(InstalledNode, FileNoLongerMatchingItsInstallRecordIsNeverLoaded) {
  const fs::path path = install("test.echo", "echo");
  const std::string installed = digest_hex(path);
  fs::copy_file(built_plugin("abi2"), path, fs::copy_options::overwrite_existing);
  auto run = run_child(command("test.echo", "echo", "{}"));
  EXPECT_EQ(run.code, -105);
  EXPECT_EQ(run.message,
            "INTEGRITY_CHANGED: " + path.string() + " hashes to " + digest_hex(path) + ", installed as " + installed);
  EXPECT_FALSE(loaded("abi2"));

  fs::remove(path);
  run = run_child(command("test.echo", "echo", "{}"));
  EXPECT_EQ(run.code, -105);
  EXPECT_EQ(run.message, "INTEGRITY_CHANGED: cannot hash " + path.string() + ": open " + path.string() +
                             ": No such file or directory");
}

// Another process keeps changing the installed file while children check
// and load it: swapped for another library by a rename, and rewritten in
// place. Each child runs the bytes it checked or refuses with the integrity
// error; the other library is never loaded.
TEST_F(InstalledNode, AFileChangedBetweenTheCheckAndTheLoadIsNeverTheOneLoaded) {
  const fs::path path = install("test.echo", "echo");
  const std::string echo = must(zorvik::read_file(path));
  const std::string other = must(zorvik::read_file(built_plugin("abi2")));
  std::atomic<bool> done = false;
  // Writes `bytes` into `file`, created or truncated in place.
  auto overwrite = [](const fs::path& file, const std::string& bytes) {
    zorvik::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid() && zorvik::write_all(fd.get(), bytes));
  };
  std::thread racer([&] {
    const fs::path spare = path.parent_path() / "spare.so";
    for (bool swap = true; !done; swap = !swap) {
      if (swap) {
        overwrite(spare, other);
        fs::rename(spare, path);
      } else {
        overwrite(path, echo);
      }
    }
  });
  std::map<std::int32_t, int> codes;
  for (int i = 0; i < 40; ++i) {
    auto run = run_child(command("test.echo", "echo", R"({"n":1})"));
    ASSERT_TRUE(run.code) << run.process.out << run.process.err;
    ++codes[*run.code];
    if (*run.code == 0)
      EXPECT_NE(run.message.find(R"("n":1)"), std::string::npos) << run.message;
    else
      EXPECT_EQ(*run.code, -105) << run.message;
  }
  done = true;
  racer.join();
  EXPECT_FALSE(loaded("abi2")) << "the swapped-in library ran";
  EXPECT_LE(codes.size(), 2u);
}

TEST_F(InstalledNode, RevocationsApplyFromTheirVersionOn) {
  const std::string signer(64, 'b');
  const fs::path path =
      install("test.echo", "echo", {.signers = {std::string(64, 'a'), signer}, .trust_list_version = 5});
  const std::string sha = digest_hex(path);
  const std::string revoked = " node test.echo (" + sha + ") is revoked for this install";
  struct Case {
    const char* name;
    std::vector<wire::Revocation> revocations;
    std::int32_t code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"file revoked at the install's version",
       {{"artifact", sha, 5, "bad build"}},
       -107,
       "ARTIFACT_REVOKED:" + revoked},
      {"signer key revoked earlier", {{"key", signer, 2, ""}}, -107, "SIGNER_REVOKED:" + revoked},
      {"signer certificate revoked", {{"certificate", signer, 5, ""}}, -107, "SIGNER_REVOKED:" + revoked},
      {"first match decides", {{"key", signer, 1, ""}, {"artifact", sha, 1, ""}}, -107, "ARTIFACT_REVOKED:"},
      {"file revoked later", {{"artifact", sha, 6, ""}}, 0, "{"},
      {"another file and signer",
       {{"artifact", std::string(64, 'c'), 1, ""}, {"key", std::string(64, 'd'), 1, ""}},
       0,
       "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    revoke(c.revocations);
    auto run = run_child(command("test.echo", "echo", "{}", R"({"source":"control"})"));
    EXPECT_EQ(run.code, c.code) << run.process.out << run.process.err;
    EXPECT_EQ(run.message.rfind(c.message_start, 0), 0u) << run.message;
    if (c.code != 0) {
      EXPECT_FALSE(loaded("echo"));
    }
  }
}

// The children only read state.db: a file one schema version behind (as a
// child running beside an agent not yet restarted sees it) is read as it is
// and left unchanged, and a missing one is not created.
TEST_F(InstalledNode, ChildrenReadStateDbWithoutMigratingOrCreatingIt) {
  const fs::path path = install("test.echo", "echo", {.signers = {std::string(64, 'a')}, .trust_list_version = 5});
  const fs::path db_path = store::default_state_db_path(root());

  auto run = run_child(command("test.echo", "echo", "{}", R"({"source":"control"})"));
  EXPECT_EQ(run.code, 0) << run.process.out << run.process.err;
  EXPECT_FALSE(fs::exists(db_path));

  const std::int32_t behind = store::kStateSchemaVersion - 1;
  {
    fs::create_directories(db_path.parent_path());
    auto db = must(zorvik::sqlite::Database::open(db_path, {.wal = true}));
    ASSERT_TRUE(store::migrate_state_db(db, behind));
    ASSERT_TRUE(
        db.exec("INSERT INTO codesign_revocations (kind, sha256, effective_from_version, source_version) "
                "VALUES ('artifact', '" +
                digest_hex(path) + "', 5, 9)"));
  }
  const std::string before = must(zorvik::read_file(db_path));

  run = run_child(command("test.echo", "echo", "{}", R"({"source":"control"})"));
  EXPECT_EQ(run.code, -107) << run.process.out << run.process.err;
  EXPECT_EQ(run.message.rfind("ARTIFACT_REVOKED:", 0), 0u) << run.message;

  EXPECT_EQ(must(zorvik::read_file(db_path)), before);
  auto db = must(zorvik::sqlite::Database::open(db_path, {.read_only = true}));
  EXPECT_EQ(must(db.user_version()), behind);
}

TEST_F(InstalledNode, LegacyPluginWithValidSignaturesGetsExactlyOneInstallRecord) {
  const auto signer = must(TestSigner::generate());
  trust(signer);
  std::string upper = signer.fingerprint();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::vector<std::string> domains = {"test.legacy1", "test.legacy2", "test.legacy3"};
  std::vector<LegacyRow> rows;
  for (const auto& d : domains) {
    const fs::path path = place("echo", d);
    rows.push_back({d, path, signatures_of(signer, upper, path)});
  }
  legacy_registry(rows);

  // For each domain two children race for the migration.
  for (const auto& d : domains) {
    SCOPED_TRACE(d);
    std::vector<ChildRun> runs(2);
    {
      std::vector<std::thread> threads;
      for (auto& r : runs)
        threads.emplace_back([&] { r = run_child(command(d, "code7", "{}", R"({"source":"control"})")); });
      for (auto& t : threads) t.join();
    }
    for (const auto& r : runs) {
      EXPECT_EQ(r.code, 7) << r.process.out << r.process.err;
      EXPECT_EQ(r.message, "x");
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_install_records"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_node_domains"), 0);
  auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
  auto record = must(registry.install_record("test.legacy1"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, digest_hex(rows[0].path));
  EXPECT_EQ(record->publisher, "");
  EXPECT_EQ(record->signers, std::vector<std::string>{signer.fingerprint()});
  EXPECT_EQ(record->trust_list_version_at_install, 0);

  // From now on the install record decides: a changed file is refused.
  fs::copy_file(built_plugin("abi2"), rows[0].path, fs::copy_options::overwrite_existing);
  EXPECT_EQ(run_child(command("test.legacy1", "echo", "{}")).code, -105);
}

TEST_F(InstalledNode, LegacyPluginWithBadSignaturesIsRefusedAndStaysLegacy) {
  const auto trusted = must(TestSigner::generate());
  const auto other = must(TestSigner::generate());
  trust(trusted);
  const fs::path path = place("echo", "test.legacy");
  legacy_registry({{"test.legacy", path, signatures_of(other, trusted.fingerprint(), path)},
                   {"test.unparsed", path, R"([{"role":"platform"}])"}});

  auto run = run_child(command("test.legacy", "echo", "{}"));
  EXPECT_EQ(run.code, -105);
  EXPECT_EQ(run.message.rfind("INTEGRITY_CHANGED: verify node dll " + path.string() + ": ", 0), 0u) << run.message;
  EXPECT_FALSE(loaded("echo"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_install_records"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_node_domains WHERE domain = 'test.legacy'"), 1);

  // Signatures that do not parse are the host's failure.
  run = run_child(command("test.unparsed", "echo", "{}"));
  EXPECT_EQ(run.code, -100);
  EXPECT_EQ(run.message.rfind("parse node signatures_json: missing field `key_fingerprint`", 0), 0u) << run.message;
}

TEST_F(InstalledNode, DomainNeitherRecordedNorLegacyHasNoProvenance) {
  const fs::path path = place("echo", "test.bare");
  {
    auto registry = must(zorvik_agent::node::registry::Registry::open(registry_path()));
    zorvik_agent::node::registry::NodeRecord record;
    record.domain = "test.bare";
    record.version = "1";
    record.path = path.string();
    record.source = "ota";
    ASSERT_TRUE(registry.upsert_preserving_enabled_with_install(record, std::nullopt));
  }
  auto run = run_child(command("test.bare", "echo", "{}"));
  EXPECT_EQ(run.code, -105);
  EXPECT_EQ(run.message, "INTEGRITY_CHANGED: node test.bare has no install provenance");
  EXPECT_FALSE(loaded("echo"));
}

}  // namespace
}  // namespace zorvik_agent::node::testing
