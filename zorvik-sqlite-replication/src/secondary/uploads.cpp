#include "secondary/uploads.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "source/delivery.hpp"
#include "source/identity.hpp"
#include "source/schema_announce.hpp"
#include "source/seeding.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "values/names.hpp"
#include "values/values.hpp"

namespace zorvik::sqlite_replication::secondary {

using sqlite::join_quoted_idents;
using sqlite::quote_ident;

namespace {

constexpr std::size_t kInputChunk = 128 * 1024;

std::string dump_line(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json spill_line(const wire::RowOp& op) {
  Json line = Json::object();
  line["commit_seq"] = op.commit_seq;
  if (op.lkcv) line["lkcv"] = *op.lkcv;
  line["op"] = op.op;
  line["pk"] = op.pk.is_object() ? op.pk : Json::object();
  line["row"] = op.row.is_object() ? op.row : Json::object();
  return line;
}

bool identity_matches(const wire::ControlMessage& g, const state::PendingUpload& u) {
  return g.source_table == u.source_table && g.segment_kind == u.segment_kind && g.source_alias == u.source_alias &&
         static_cast<std::int64_t>(g.config_generation) == u.config_generation &&
         g.config_policy_id == u.config_policy_id &&
         static_cast<std::int64_t>(g.config_policy_revision) == u.config_policy_revision;
}

// Replaces every copy of the URL's parts but scheme, host and port in
// `text`: a library message may repeat what it was given.
std::string scrub_url(std::string text, std::string_view url) {
  auto replace_all = [&](std::string_view secret, std::string_view with) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + with.size()))
      text.replace(at, secret.size(), with);
  };
  replace_all(url, redact_url(url));
  const auto authority_at = url.find("://");
  if (authority_at == std::string_view::npos) return text;
  std::string_view rest = url.substr(authority_at + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    replace_all(user_info, "[redacted]");
    if (const auto colon = user_info.find(':'); colon != std::string_view::npos)
      replace_all(user_info.substr(colon + 1), "[redacted]");
  }
  if (authority_end != std::string_view::npos && rest.size() - authority_end > 1)
    replace_all(rest.substr(authority_end), "[redacted]");
  if (const auto q = url.find_first_of("?#"); q != std::string_view::npos) replace_all(url.substr(q + 1), "[redacted]");
  return text;
}

// The grant's URL is https and its expiry, when it names one, still ahead;
// the expiry that bounds the PUT.
Result<std::optional<SystemTime>> check_grant_target(const wire::ControlMessage& grant, std::string_view url) {
  auto parts = zorvik_core::http::parse_url(url);
  if (!parts || ascii_lower(parts->scheme) != "https" || parts->host.empty())
    return fail("url_grant presigned_url is not https");
  const std::string_view expires = trim(grant.presigned_url_expires_at);
  if (expires.empty()) return std::optional<SystemTime>();
  auto at = parse_rfc3339(expires);
  // A well-formed time past the clock's range lies far in the future.
  const bool beyond_range = !at && at.error().code() == std::make_error_code(std::errc::result_out_of_range) &&
                            expires.substr(0, 4) >= "2262";
  if (beyond_range) return std::optional<SystemTime>();
  if (!at || *at <= now()) return fail("url_grant expired");
  return std::optional<SystemTime>(*at);
}

}  // namespace

// ---- object format

Result<std::string> encode_jsonl_rows(const std::vector<Json>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!line.is_object()) return fail("secondary object line is not a JSON object");
    out += dump_line(line);
    out += '\n';
  }
  return out;
}

struct JsonlZstdWriter::Ctx {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ~Ctx() { ZSTD_freeCCtx(cctx); }
};

Result<JsonlZstdWriter> JsonlZstdWriter::create(std::string table, std::uint64_t max_bytes) {
  JsonlZstdWriter w;
  w.ctx_ = std::make_unique<Ctx>();
  if (!w.ctx_->cctx) return fail(Error("create zstd context").context("zstd compress secondary object"));
  if (ZSTD_isError(ZSTD_CCtx_setParameter(w.ctx_->cctx, ZSTD_c_compressionLevel, kZstdLevel)))
    return fail(Error("set zstd level").context("zstd compress secondary object"));
  w.table_ = std::move(table);
  w.max_bytes_ = max_bytes;
  w.input_.reserve(kInputChunk);
  return w;
}

JsonlZstdWriter::JsonlZstdWriter(JsonlZstdWriter&&) noexcept = default;
JsonlZstdWriter& JsonlZstdWriter::operator=(JsonlZstdWriter&&) noexcept = default;
JsonlZstdWriter::~JsonlZstdWriter() = default;

Status JsonlZstdWriter::add_line(const Json& line) {
  if (!line.is_object()) return fail("secondary object line is not a JSON object");
  input_ += dump_line(line);
  input_ += '\n';
  if (input_.size() >= kInputChunk) return flush_input(false);
  return {};
}

Status JsonlZstdWriter::add_text(std::string_view text) {
  input_.append(text);
  if (input_.size() >= kInputChunk) return flush_input(false);
  return {};
}

Status JsonlZstdWriter::flush_input(bool end) {
  if (!ctx_) return fail(Error("writer already finished").context("zstd compress secondary object"));
  ZSTD_inBuffer in{input_.data(), input_.size(), 0};
  const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_continue;
  for (;;) {
    const std::size_t room = ZSTD_CStreamOutSize();
    const std::size_t at = output_.size();
    output_.resize(at + room);
    ZSTD_outBuffer out{output_.data() + at, room, 0};
    const std::size_t left = ZSTD_compressStream2(ctx_->cctx, &out, &in, mode);
    output_.resize(at + out.pos);
    if (ZSTD_isError(left)) return fail(Error(ZSTD_getErrorName(left)).context("zstd compress secondary object"));
    ZV_TRY(check_secondary_object_size(table_, output_.size(), max_bytes_));
    if (end ? left == 0 : in.pos == in.size) break;
  }
  input_.clear();
  return {};
}

Result<std::string> JsonlZstdWriter::finish() {
  ZV_TRY(flush_input(true));
  ctx_.reset();
  return std::move(output_);
}

Status check_secondary_object_size(std::string_view table, std::uint64_t size, std::uint64_t max_bytes) {
  if (size > max_bytes)
    return fail(fmt::format("secondary object for {} exceeds max size ({} > {})", table, size, max_bytes));
  return {};
}

// ---- starting uploads

Status begin_secondary_upload_with_identity(RuntimeBindings& bindings, SecondaryObject object,
                                            std::uint64_t max_bytes) {
  ZV_TRY(check_secondary_object_size(object.table, object.object_data.size(), max_bytes));
  state::PendingUpload u;
  u.batch_id = new_uuid_v7();
  u.source_table = object.table;
  u.segment_kind = object.segment_kind;
  u.object_data = std::move(object.object_data);
  u.last_commit_seq = object.last_commit_seq;
  u.journal_epoch = std::move(object.journal_epoch);
  u.schema_hash = std::move(object.schema_hash);
  u.source_alias = object.identity.source_alias;
  u.config_generation = static_cast<std::int64_t>(object.identity.config_generation);
  u.config_policy_id = object.identity.config_policy_id;
  u.config_policy_revision = static_cast<std::int64_t>(object.identity.config_policy_revision);
  u.selection_json = table_strategy_json(object.strategy);
  ZV_TRY(bindings.state->save_pending_upload(u));
  const std::string batch_id = u.batch_id;
  u = {};  // the object is in the store; keep one copy in memory only
  auto saved = ZV_TRY(bindings.state->pending_upload_by_batch(batch_id));
  if (!saved) return fail("new pending upload missing");
  return publish_url_request(bindings, *saved);
}

Status start_payload_spill(RuntimeBindings& bindings, std::string_view table, const std::vector<wire::RowOp>& ops,
                           std::string_view journal_epoch, std::string_view schema_hash, const TableStrategy& strategy,
                           const wire::IdentityFields& provenance) {
  auto writer = ZV_TRY(JsonlZstdWriter::create(std::string(table), kMaxSecondaryObjectBytes));
  for (const auto& op : ops) ZV_TRY(writer.add_line(spill_line(op)));
  SecondaryObject o;
  o.table = std::string(table);
  o.segment_kind = "payload_spill";
  o.object_data = ZV_TRY(writer.finish());
  if (!ops.empty()) o.last_commit_seq = ops.back().commit_seq;
  o.journal_epoch = std::string(journal_epoch);
  o.schema_hash = std::string(schema_hash);
  o.strategy = strategy;
  o.identity = provenance;
  return begin_secondary_upload_with_identity(bindings, std::move(o));
}

Status start_bootstrap_snapshot(RuntimeBindings& bindings, std::string_view table, std::uint64_t max_bytes) {
  auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(bindings.source_path));
  const TableStrategy strategy = bindings.config.strategy_for(table);
  const auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(ro, table));
  std::vector<std::string> names;
  const std::set<std::string> selected(strategy.include_columns.begin(), strategy.include_columns.end());
  // The written columns in byte order of their names, each with its key
  // text: the line is what the JSON library's dump of the row's object gives.
  struct Member {
    std::string name;
    int index = 0;
    std::string prefix;
  };
  std::vector<Member> members;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names.push_back(columns[i].name);
    if (selected.empty() || selected.contains(columns[i].name) || columns[i].pk >= 1)
      members.push_back({columns[i].name, static_cast<int>(i), {}});
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  for (std::size_t m = 0; m < members.size(); ++m)
    members[m].prefix = (m ? "," : "") + dump_line(Json(members[m].name)) + ":";
  auto writer = ZV_TRY(JsonlZstdWriter::create(std::string(table), max_bytes));
  {
    // Rows go into the compressor one by one: memory follows the compressed
    // object, not the table.
    auto stmt = ZV_TRY(ro.prepare("SELECT " + join_quoted_idents(names) + " FROM " + quote_ident(table)));
    std::string line;
    while (ZV_TRY(stmt.step())) {
      line.clear();
      line += '{';
      for (const auto& m : members) {
        line += m.prefix;
        ZV_TRY(append_column_as_json(line, ro, stmt, m.index));
      }
      line += "}\n";
      ZV_TRY(writer.add_text(line));
    }
  }
  SecondaryObject o;
  o.table = std::string(table);
  o.segment_kind = "bootstrap_snapshot";
  o.object_data = ZV_TRY(writer.finish());
  o.strategy = strategy;
  o.identity = active_identity(bindings.config);
  return begin_secondary_upload_with_identity(bindings, std::move(o), max_bytes);
}

// ---- requests and retries

Status publish_ingest_request(RuntimeBindings& bindings, const state::PendingUpload& u, std::string_view request_kind) {
  wire::IngestRequest r;
  r.request_kind = std::string(request_kind);
  r.source_table = u.source_table;
  r.identity = {u.source_alias, static_cast<std::uint64_t>(u.config_generation), u.config_policy_id,
                static_cast<std::uint64_t>(u.config_policy_revision)};
  r.batch_id = u.batch_id;
  r.segment_kind = u.segment_kind;
  const std::string payload = ZV_TRY(wire::encode_ingest_request(r));
  return publish_with_confirmation(bindings, wire::topic_for(bindings.root_topic, wire::Topic::ingest_request),
                                   payload);
}

Status publish_url_request(RuntimeBindings& bindings, const state::PendingUpload& upload) {
  return publish_ingest_request(bindings, upload, "url_request");
}

bool selection_still_fits(const TableStrategy& stored, const TableStrategy& current) {
  if (stored.strategy != current.strategy || stored.ts_column != current.ts_column) return false;
  if (current.include_columns.empty()) return true;
  if (stored.include_columns.empty()) return false;
  const std::set<std::string> now_selected(current.include_columns.begin(), current.include_columns.end());
  for (const auto& c : stored.include_columns)
    if (!now_selected.contains(c)) return false;
  return true;
}

Result<bool> retry_pending_request(RuntimeBindings& bindings, std::string_view table) {
  auto upload = ZV_TRY(bindings.state->pending_upload_for_table(table));
  if (!upload) return false;
  // Granted and on its way: a new grant would only upload it twice.
  if (bindings.upload_under_way(upload->batch_id)) return true;
  if (bindings.config.managed) {
    const TableStrategy stored = ZV_TRY(parse_table_strategy(upload->selection_json));
    if (!selection_still_fits(stored, bindings.config.strategy_for(table))) {
      ZV_TRY(bindings.state->quarantine_pending_upload(upload->batch_id, kSelectionChangedBeforeCompletion));
      return false;
    }
  }
  ZV_TRY(publish_url_request(bindings, *upload));
  return true;
}

// ---- grants

std::string redact_url(std::string_view url) {
  auto parts = zorvik_core::http::parse_url(url);
  if (!parts || parts->host.empty()) return "[unreadable URL]";
  std::string out = ascii_lower(parts->scheme) + "://" + parts->host;
  if (parts->port) out += ":" + std::to_string(*parts->port);
  return out;
}

Result<GrantedUpload> accept_url_grant(RuntimeBindings& bindings, const wire::ControlMessage& grant) {
  const std::string url(trim(grant.presigned_url));
  if (url.empty()) return fail("url_grant missing presigned_url");

  auto& store = *bindings.state;
  std::optional<state::PendingUpload> upload;
  if (const auto batch = trim(grant.batch_id); !batch.empty()) {
    upload = ZV_TRY(store.pending_upload_by_batch(batch));
    if (!upload) return fail("no pending upload for batch " + std::string(batch));
  } else if (bindings.config.managed) {
    return fail("managed url_grant missing batch_id");
  } else if (const auto table = trim(grant.source_table); !table.empty()) {
    upload = ZV_TRY(store.pending_upload_for_table(table));
    if (!upload) return fail("no pending upload for table " + std::string(table));
  } else {
    upload = ZV_TRY(store.oldest_pending_upload());
    if (!upload) return fail("no pending upload");
  }

  if (bindings.config.managed) {
    const TableStrategy stored = ZV_TRY(parse_table_strategy(upload->selection_json));
    if (!identity_matches(grant, *upload) ||
        !selection_still_fits(stored, bindings.config.strategy_for(upload->source_table)))
      return fail("url_grant does not match pending managed upload identity");
  }
  const auto expires_at = ZV_TRY(check_grant_target(grant, url));
  return GrantedUpload{upload->batch_id, url, expires_at};
}

Status put_granted_object(RuntimeBindings& bindings, const GrantedUpload& granted, const UploadOptions& options,
                          const std::function<bool()>& cancelled) {
  auto upload = ZV_TRY(bindings.state->pending_upload_by_batch(granted.batch_id));
  if (!upload) return fail("no pending upload for batch " + granted.batch_id);
  const std::string& url = granted.url;
  if (granted.expires_at && *granted.expires_at <= now()) return fail("url_grant expired");
  zorvik_core::http::HttpClientOptions o;
  o.timeout = options.timeout;
  o.tls.ca_cert_path = options.ca_cert_path;
  auto client = ZV_TRY(zorvik_core::http::HttpClient::create(o));
  zorvik_core::http::HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.body = upload->object_data;
  put.content_type = "application/octet-stream";
  put.body_limit = 0;
  put.follow_redirects = false;
  // The URL stops working at its expiry: the PUT ends then at the latest.
  const auto steady_now = std::chrono::steady_clock::now();
  put.deadline = steady_now + options.timeout;
  if (granted.expires_at) {
    const auto left = *granted.expires_at - now();
    if (left < options.timeout)
      put.deadline = steady_now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  put.min_rate_bytes = options.min_rate_bytes;
  put.min_rate_window = options.min_rate_window;
  put.cancelled = cancelled;
  auto response = client->send(put);
  if (!response)
    return fail(Error("PUT presigned object: " + redact_url(url)).caused_by(scrub_url(response.error().render(), url)));
  if (response->status < 200 || response->status > 299)
    return fail("PUT presigned object: HTTP " + zorvik_core::http::status_text(response->status));
  return {};
}

Status complete_granted_upload(RuntimeBindings& bindings, const GrantedUpload& granted) {
  auto& store = *bindings.state;
  // Quarantined or completed while its PUT ran: nothing is left to finish.
  auto upload = ZV_TRY(store.pending_upload_by_batch(granted.batch_id));
  if (!upload) return fail("no pending upload for batch " + granted.batch_id);
  ZV_TRY(publish_ingest_request(bindings, *upload, "finalize"));

  auto rw = ZV_TRY(open_runtime_source_rw(bindings));
  ZV_TRY(validate_runtime_source(bindings, rw));
  ZV_TRY(store.complete_pending_upload(*upload));
  if (upload->segment_kind == "bootstrap_snapshot") {
    // The snapshot is complete either way; the buffer drains on a later turn.
    (void)drain_buffer(bindings, upload->source_table);
    return {};
  }
  if (!upload->last_commit_seq) return fail("payload_spill pending upload missing last_commit_seq");
  ZV_TRY(sqlite_replication_engine::prune_journal(rw, upload->source_table, *upload->last_commit_seq));
  return {};
}

Status handle_url_grant(RuntimeBindings& bindings, const wire::ControlMessage& grant, const UploadOptions& options) {
  const GrantedUpload granted = ZV_TRY(accept_url_grant(bindings, grant));
  ZV_TRY(put_granted_object(bindings, granted, options));
  return complete_granted_upload(bindings, granted);
}

// ---- uploads beside the worker

BackgroundUploads::BackgroundUploads(std::shared_ptr<RuntimeBindings> bindings, UploadOptions options,
                                     std::function<void()> wake)
    : bindings_(std::move(bindings)), options_(std::move(options)), wake_(std::move(wake)) {}

BackgroundUploads::~BackgroundUploads() {
  stop();
}

Status BackgroundUploads::start(GrantedUpload granted, wire::ControlMessage grant) {
  const bool added = bindings_->uploads_under_way.with(
      [&](std::set<std::string>& under_way) { return under_way.insert(granted.batch_id).second; });
  if (!added) return fail("upload of batch " + granted.batch_id + " is already under way");
  std::lock_guard guard(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      forget(granted.batch_id);
      return fail("failed to spawn thread");
    }
  }
  queue_.push_back(Job{std::move(granted), std::move(grant)});
  cv_.notify_one();
  return {};
}

std::vector<BackgroundUploads::Finished> BackgroundUploads::take_finished() {
  std::vector<Finished> out;
  {
    std::lock_guard guard(mu_);
    out.swap(finished_);
  }
  for (const auto& f : out) forget(f.granted.batch_id);
  return out;
}

void BackgroundUploads::stop() {
  std::jthread thread;
  std::deque<Job> dropped;
  {
    std::lock_guard guard(mu_);
    thread = std::move(thread_);
    dropped.swap(queue_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  for (const auto& job : dropped) forget(job.granted.batch_id);
  (void)take_finished();
}

void BackgroundUploads::forget(const std::string& batch_id) {
  bindings_->uploads_under_way.with([&](std::set<std::string>& under_way) { under_way.erase(batch_id); });
}

void BackgroundUploads::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(mu_);
      if (!cv_.wait(guard, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Status put = put_granted_object(*bindings_, job.granted, options_, [&stop] { return stop.stop_requested(); });
    {
      std::lock_guard guard(mu_);
      finished_.push_back(Finished{std::move(job.granted), std::move(job.grant), std::move(put)});
    }
    if (wake_) wake_();
  }
}

}  // namespace zorvik::sqlite_replication::secondary
