// Large payload uploads: spilled batches and table snapshots as JSON lines in
// one zstd frame (read back with the zstd tool), URL requests and grants over
// a real broker, and the PUT to a loopback HTTPS server whose certificate
// comes from a test CA.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../replication_fixture.hpp"
#include "common/time.hpp"
#include "flush/rows.hpp"
#include "secondary/uploads.hpp"
#include "source/catalog.hpp"
#include "testing/https_server.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::sqlite_replication::testing::BrokerSourceTest;
using zorvik::sqlite_replication::testing::managed_config;
using zorvik::testing::must;
using zorvik::testing::outcome;

namespace {

class Uploads : public BrokerSourceTest {
 protected:
  void SetUp() override {
    BrokerSourceTest::SetUp();
    if (HasFatalFailure()) return;
    server = must(zorvik::testing::HttpsServer::start());
    options.ca_cert_path = server->ca_cert_path().string();
    server->handle("PUT", "/obj", [](const zorvik::testing::HttpRequest&) {
      return zorvik::testing::HttpResponse{200, "stored"};
    });
    exec("CREATE TABLE items(id INTEGER PRIMARY KEY, a TEXT, b TEXT)");
  }

  // Three operations of "items" spilled by a flush under a small limit.
  std::shared_ptr<RuntimeBindings> spilled(SqliteReplicationConfig config = {},
                                           const std::function<void(RuntimeBindings&)>& before_flush = {}) {
    auto b = connected(std::move(config), 64);
    if (before_flush) before_flush(*b);
    EXPECT_TRUE(install_rows_for_runtime(*b, conn, "items"));
    EXPECT_TRUE(remember_capture_selection(*b, "items"));
    exec("INSERT INTO items VALUES(1, 'x', 'y')");
    exec("UPDATE items SET a = 'z' WHERE id = 1");
    exec("DELETE FROM items WHERE id = 1");
    EXPECT_TRUE(flush::flush_rows(*b, conn, reader, "items"));
    return b;
  }

  state::PendingUpload pending(RuntimeBindings& b, const std::string& table = "items") {
    auto u = must(b.state->pending_upload_for_table(table));
    EXPECT_TRUE(u) << "no pending upload for " << table;
    return u ? *u : state::PendingUpload{};
  }

  // The object as the zstd tool decompresses it.
  std::string unzstd(const std::string& object) {
    const auto path = dir / "object.zst";
    std::ofstream(path, std::ios::binary) << object;
    std::string out;
    FILE* p = ::popen(("zstd -q -dc " + path.string()).c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << "zstd could not read the object";
    return out;
  }

  wire::ControlMessage grant(const state::PendingUpload& u, std::string url) {
    wire::ControlMessage g;
    g.control_kind = "url_grant";
    g.presigned_url = std::move(url);
    g.batch_id = u.batch_id;
    g.source_table = u.source_table;
    g.segment_kind = u.segment_kind;
    g.source_alias = u.source_alias;
    g.config_generation = static_cast<std::uint64_t>(u.config_generation);
    g.config_policy_id = u.config_policy_id;
    g.config_policy_revision = static_cast<std::uint64_t>(u.config_policy_revision);
    return g;
  }

  std::vector<std::string> request_kinds() {
    std::vector<std::string> out;
    for (auto& m : received_json("sync/ingest/request"))
      out.push_back(m["request_kind"].get<std::string>() + " " + m["batch_id"].get<std::string>());
    return out;
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server;
  secondary::UploadOptions options;
};

}  // namespace

TEST_F(Uploads, SpilledBatchIsSortedKeyLinesInOneFrameAndAsksForAUrl) {
  auto b = spilled(
      {}, [](RuntimeBindings& bound) { ASSERT_TRUE(bound.state->set_cloud_version("items", "id=1", 17, "t")); });
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  const auto u = pending(*b);
  EXPECT_EQ(u.segment_kind, "payload_spill");
  EXPECT_EQ(u.last_commit_seq, std::optional<std::int64_t>(3));
  EXPECT_EQ(u.journal_epoch, must(b->state->journal_meta("items")).journal_epoch);
  EXPECT_EQ(u.selection_json, R"({"strategy":"rows","ts_column":"","include_columns":[]})");
  EXPECT_EQ(
      unzstd(u.object_data),
      "{\"commit_seq\":1,\"lkcv\":17,\"op\":\"insert\",\"pk\":{\"id\":1},\"row\":{\"a\":\"x\",\"b\":\"y\",\"id\":1}}\n"
      "{\"commit_seq\":2,\"lkcv\":17,\"op\":\"update\",\"pk\":{\"id\":1},\"row\":{\"a\":\"z\",\"b\":\"y\",\"id\":1}}\n"
      "{\"commit_seq\":3,\"lkcv\":17,\"op\":\"delete\",\"pk\":{\"id\":1},\"row\":{}}\n");
  ASSERT_TRUE(wait_received("sync/ingest/request", 1));
  EXPECT_EQ(received("sync/ingest/request").at(0),
            R"({"format_version":1,"request_kind":"url_request","source_table":"items","batch_id":")" + u.batch_id +
                R"(","segment_kind":"payload_spill"})");
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 3);
}

TEST_F(Uploads, GrantedObjectIsPutOnceThenFinalizedCompletedAndPruned) {
  auto b = spilled();
  const auto u = pending(*b);
  const std::string url = server->url("/obj?X-Amz-Signature=s3cr3t&X-Amz-Expires=60");
  auto g = grant(u, url);
  g.presigned_url_expires_at = "2999-01-01T00:00:00Z";
  auto st = secondary::handle_url_grant(*b, g, options);
  ASSERT_TRUE(st) << st.error().render();

  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/obj?X-Amz-Signature=s3cr3t&X-Amz-Expires=60");
  EXPECT_EQ(reqs[0].header("Content-Type"), std::optional<std::string>("application/octet-stream"));
  EXPECT_EQ(reqs[0].body, u.object_data);
  ASSERT_TRUE(wait_received("sync/ingest/request", 2));
  EXPECT_EQ(request_kinds(), (std::vector<std::string>{"url_request " + u.batch_id, "finalize " + u.batch_id}));
  EXPECT_FALSE(must(b->state->pending_upload_by_batch(u.batch_id)));
  EXPECT_EQ(must(b->state->journal_meta("items")).last_published_commit_seq, 3);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);

  // A second grant for the completed upload finds nothing.
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, g, options)), "no pending upload for batch " + u.batch_id);
}

// Answers that are not a stored object leave the upload pending; the next
// flush asks for a URL again under the same batch id.
TEST_F(Uploads, RefusedPutKeepsTheUploadAndTheNextFlushAsksAgain) {
  server->handle("PUT", "/denied", [](const zorvik::testing::HttpRequest&) {
    return zorvik::testing::HttpResponse{403, "no"};
  });
  server->handle("PUT", "/moved", [&](const zorvik::testing::HttpRequest&) {
    return zorvik::testing::redirect_to(server->url("/obj"));
  });
  auto b = spilled();
  const auto u = pending(*b);
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, grant(u, server->url("/denied?sig=s3cr3t")), options)),
            "PUT presigned object: HTTP 403 Forbidden");
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, grant(u, server->url("/moved?sig=s3cr3t")), options)),
            "PUT presigned object: HTTP 302 Found");
  EXPECT_EQ(server->requests().size(), 2u);  // the redirect was not followed
  // A server whose certificate no trusted root signed gets no request.
  auto untrusted = secondary::handle_url_grant(*b, grant(u, server->url("/obj?sig=s3cr3t")), {});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "PUT presigned object: " + server->base_url());
  EXPECT_EQ(server->requests().size(), 2u);
  server->stop();
  auto closed = secondary::handle_url_grant(*b, grant(u, server->url("/obj?sig=s3cr3t")), options);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "PUT presigned object: " + server->base_url());
  EXPECT_EQ(closed.error().render().find("s3cr3t"), std::string::npos) << closed.error().render();

  EXPECT_EQ(pending(*b), u);
  ASSERT_TRUE(flush::flush_rows(*b, conn, reader, "items"));
  ASSERT_TRUE(wait_received("sync/ingest/request", 2));
  EXPECT_EQ(request_kinds(), (std::vector<std::string>{"url_request " + u.batch_id, "url_request " + u.batch_id}));
  EXPECT_FALSE(must(b->state->outgoing_intent("items")));
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 3);
}

TEST_F(Uploads, RefusedGrantsSendNothingAndKeepTheUpload) {
  auto b = spilled();
  const auto u = pending(*b);
  const std::string url = server->url("/obj?sig=1");
  auto with = [&](auto change) {
    auto g = grant(u, url);
    change(g);
    return g;
  };
  using G = wire::ControlMessage;
  struct Case {
    G grant;
    std::string error;
  };
  const std::vector<Case> cases{
      {with([](G& g) { g.presigned_url = "  "; }), "url_grant missing presigned_url"},
      {with([](G& g) { g.batch_id = "nope"; }), "no pending upload for batch nope"},
      {with([](G& g) { g.batch_id = "", g.source_table = "other"; }), "no pending upload for table other"},
      {with([&](G& g) { g.presigned_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/obj"; }),
       "url_grant presigned_url is not https"},
      {with([](G& g) { g.presigned_url = "ftp://127.0.0.1/obj"; }), "url_grant presigned_url is not https"},
      {with([](G& g) { g.presigned_url_expires_at = "2000-01-01T00:00:00Z"; }), "url_grant expired"},
      {with([](G& g) { g.presigned_url_expires_at = "soon"; }), "url_grant expired"},
  };
  ASSERT_TRUE(wait_received("sync/ingest/request", 1));
  const auto before = device_publishes();
  for (const auto& c : cases) EXPECT_EQ(outcome(secondary::handle_url_grant(*b, c.grant, options)), c.error);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(pending(*b), u);
}

TEST_F(Uploads, ManagedGrantsMustNameTheBatchAndItsIdentity) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"rows", "", {}};
  auto b = spilled(config);
  const auto u = pending(*b);
  EXPECT_EQ(u.source_alias, "default");
  EXPECT_EQ(u.config_generation, 7);
  auto no_batch = grant(u, server->url("/obj"));
  no_batch.batch_id = "";
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, no_batch, options)), "managed url_grant missing batch_id");
  auto other = grant(u, server->url("/obj"));
  other.config_generation = 8;
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, other, options)),
            "url_grant does not match pending managed upload identity");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(pending(*b), u);
  ASSERT_TRUE(secondary::handle_url_grant(*b, grant(u, server->url("/obj")), options));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(Uploads, ManagedSelectionNarrowedWhileWaitingQuarantinesTheUpload) {
  auto config = managed_config();
  config.table_strategies["items"] = TableStrategy{"rows", "", {}};
  auto b = spilled(config);
  const auto u = pending(*b);
  config.table_strategies["items"] = TableStrategy{"rows", "", {"a"}};
  auto narrowed = connected(config, 64);
  EXPECT_FALSE(must(secondary::retry_pending_request(*narrowed, "items")));
  EXPECT_FALSE(must(narrowed->state->pending_upload_for_table("items")));
  EXPECT_EQ(state_count("SELECT count(*) FROM quarantined_work WHERE work_kind = 'secondary' AND reason = "
                        "'managed selection changed before secondary completion'"),
            1);
}

TEST_F(Uploads, FailedFinalizeLeavesTheUploadPending) {
  auto b = spilled();
  const auto u = pending(*b);
  transport->refuse = [](std::string_view topic, int) { return topic.ends_with("ingest/request"); };
  EXPECT_EQ(outcome(secondary::handle_url_grant(*b, grant(u, server->url("/obj")), options)), "publish refused");
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(pending(*b), u);
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 3);
}

TEST_F(Uploads, UnmanagedGrantWithoutIdsUploadsTheOldestOfAnyTable) {
  exec("CREATE TABLE zeta(id INTEGER PRIMARY KEY)");
  auto b = connected({});
  ASSERT_TRUE(secondary::start_bootstrap_snapshot(*b, "zeta"));
  ASSERT_TRUE(secondary::start_bootstrap_snapshot(*b, "items"));
  const auto oldest = pending(*b, "zeta");
  wire::ControlMessage g;
  g.presigned_url = server->url("/obj");
  ASSERT_TRUE(secondary::handle_url_grant(*b, g, options));
  EXPECT_FALSE(must(b->state->pending_upload_for_table("zeta")));
  EXPECT_TRUE(must(b->state->pending_upload_for_table("items")));
  EXPECT_EQ(server->requests().at(0).body, oldest.object_data);
}

TEST_F(Uploads, SnapshotsCarrySelectedAndKeyColumnsAndAnEmptyTableIsTheEmptyFrame) {
  SqliteReplicationConfig config;
  config.table_strategies["items"] = TableStrategy{"rows", "", {"b"}};
  auto b = connected(config);
  ASSERT_TRUE(secondary::start_bootstrap_snapshot(*b, "items"));
  auto empty = pending(*b);
  EXPECT_EQ(empty.segment_kind, "bootstrap_snapshot");
  EXPECT_FALSE(empty.last_commit_seq);
  EXPECT_EQ(empty.journal_epoch, "");
  EXPECT_EQ(unzstd(empty.object_data), "");
  EXPECT_FALSE(empty.object_data.empty());  // a frame, not nothing

  ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", "buffered 1", 0));
  ASSERT_TRUE(b->state->enqueue_buffer("items", "root/sync/rows/batch", "buffered 2", 0));
  ASSERT_TRUE(secondary::handle_url_grant(*b, grant(empty, server->url("/obj")), options));
  EXPECT_EQ(must(b->state->meta_value("snapshot_done:items")), "1");
  ASSERT_TRUE(wait_received("sync/rows/batch", 2));
  EXPECT_EQ(received("sync/rows/batch"), (std::vector<std::string>{"buffered 1", "buffered 2"}));

  exec("INSERT INTO items VALUES(2, 'a2', x'00ff'), (1, 'a1', NULL)");
  ASSERT_TRUE(secondary::start_bootstrap_snapshot(*b, "items"));
  EXPECT_EQ(unzstd(pending(*b).object_data),
            "{\"b\":null,\"id\":1}\n"
            "{\"b\":{\"$blob\":\"00ff\"},\"id\":2}\n");
}

TEST_F(Uploads, AnObjectOverTheBoundIsRefusedBeforeAnythingIsStoredOrSent) {
  auto b = connected({});
  exec("INSERT INTO items VALUES(1, 'a', 'b')");
  const auto before = device_publishes();
  secondary::SecondaryObject o;
  o.table = "items";
  o.segment_kind = "payload_spill";
  o.object_data = std::string(9, 'x');
  EXPECT_EQ(outcome(secondary::begin_secondary_upload_with_identity(*b, o, 8)),
            "secondary object for items exceeds max size (9 > 8)");
  // A snapshot is refused while it is compressed, once its output passes the bound.
  auto snapshot = secondary::start_bootstrap_snapshot(*b, "items", 8);
  ASSERT_FALSE(snapshot);
  EXPECT_TRUE(snapshot.error().message().starts_with("secondary object for items exceeds max size ("))
      << snapshot.error().render();
  EXPECT_FALSE(must(b->state->oldest_pending_upload()));
  EXPECT_EQ(device_publishes(), before);
  EXPECT_EQ(secondary::kMaxSecondaryObjectBytes, 1073741824u);
}

// The answer's body is read and dropped, however slowly it comes.
TEST_F(Uploads, ASlowAnswerBodyStillCompletesTheUpload) {
  server->handle("PUT", "/slow", [](const zorvik::testing::HttpRequest&) {
    zorvik::testing::HttpResponse r;
    r.generated = zorvik::testing::GeneratedBody{
        [](std::uint64_t, std::span<char> out) { std::fill(out.begin(), out.end(), 'x'); }, 3 * 1024, 1024,
        std::chrono::milliseconds(50)};
    return r;
  });
  auto b = spilled();
  const auto u = pending(*b);
  ASSERT_TRUE(secondary::handle_url_grant(*b, grant(u, server->url("/slow")), options));
  EXPECT_FALSE(must(b->state->pending_upload_by_batch(u.batch_id)));
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 0);
}

// Of a granted URL only the scheme, host and port reach an error, and so the
// log: never its user info, its path or its query.
TEST_F(Uploads, AFailedPutNamesOnlyTheSchemeHostAndPortOfItsUrl) {
  auto b = spilled();
  const auto u = pending(*b);
  const std::string url =
      "https://alice-uploader:PASSW0RD@127.0.0.1:" + std::to_string(server->port()) + "/bucket-x/obj?sig=S1GNATURE";
  struct Case {
    std::string name;
    secondary::UploadOptions options;
  };
  std::vector<Case> cases{{"untrusted certificate", {}}, {"nobody listening", options}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "nobody listening") server->stop();
    auto st = secondary::handle_url_grant(*b, grant(u, url), c.options);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "PUT presigned object: " + server->base_url());
    const std::string text = st.error().render();
    for (const std::string secret : {"alice-uploader", "PASSW0RD", "bucket-x", "S1GNATURE"})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(pending(*b), u);
}

// A sink that takes the object and never answers holds the PUT no longer
// than the grant's URL works, nor than the minimum rate allows.
TEST_F(Uploads, APutEndsAtTheGrantsExpiryOrBelowTheMinimumRate) {
  server->handle("PUT", "/hold", [](const zorvik::testing::HttpRequest&) {
    zorvik::testing::HttpResponse r{200, "stored"};
    r.hold = std::chrono::hours(1);
    return r;
  });
  auto b = spilled();
  const auto u = pending(*b);
  secondary::UploadOptions rate = options;
  rate.min_rate_bytes = 100;
  rate.min_rate_window = std::chrono::seconds(2);
  struct Case {
    std::string name;
    bool expires;
    secondary::UploadOptions options;
    std::string error;
  };
  const std::vector<Case> cases{
      {"expiry", true, options, "transfer did not finish within 2s"},
      {"minimum rate", false, rate, "transfer slower than 100 bytes in 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = grant(u, server->url("/hold?sig=s3cr3t"));
    if (c.expires) g.presigned_url_expires_at = rfc3339(now() + std::chrono::seconds(2));
    auto st = secondary::handle_url_grant(*b, g, c.options);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render(), "PUT presigned object: " + server->base_url() + ": " + c.error);
    EXPECT_EQ(pending(*b), u);
  }
  EXPECT_EQ(count("SELECT count(*) FROM __zorvik_journal"), 3);
}
