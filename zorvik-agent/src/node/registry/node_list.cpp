#include "node/registry/node_list.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik_agent::node_list {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using zorvik::Error;
using zorvik::JsonWriter;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kNodesQuery =
    "SELECT domain, version, abi_version, source, health, enabled, installed_at, updated_at FROM nodes"
    " ORDER BY domain";
constexpr std::string_view kBundledQuery =
    "SELECT domain, node_version, sha256, state, detail, updated_at FROM ota_bundled_nodes ORDER BY domain, sha256";

// A shown detail is at most this many characters of its first line.
constexpr std::size_t kDetailChars = 300;

struct Options {
  fs::path root;
};

// The options, or none when --help has been answered.
Result<std::optional<Options>> parse(const std::vector<std::string>& args) {
  const std::optional<std::string> env_root = zorvik::env_nonempty("ZORVIK_ROOT");
  if (args.empty()) return zorvik::fail(kUsage);
  bool json = false;
  std::optional<std::string> root;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--root") {
      if (i + 1 >= args.size()) return zorvik::fail("--root needs a directory");
      root = args[++i];
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stderr);
      std::fputc('\n', stderr);
      return std::optional<Options>();
    } else {
      return zorvik::fail("unknown argument: " + a);
    }
  }
  if (!json) return zorvik::fail(kUsage);
  if (!root) root = env_root;
  if (!root) return zorvik::fail("set ZORVIK_ROOT or pass --root <dir>");
  return std::optional<Options>(Options{fs::path(*root)});
}

// A text column, refused when it is not UTF-8: the listing must stay JSON.
Result<std::string_view> text_column(const sql::Statement& stmt, int index) {
  std::string_view text = ZV_TRY(stmt.column<std::string_view>(index));
  if (!zorvik::is_valid_utf8(text))
    return zorvik::fail(fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, stmt.column_name(index)));
  return text;
}

// The first line of a (UTF-8) detail without a carriage return before its line
// feed, cut to kDetailChars characters.
std::string_view short_detail(std::string_view detail) {
  if (auto lf = detail.find('\n'); lf != std::string_view::npos) {
    detail = detail.substr(0, lf);
    if (!detail.empty() && detail.back() == '\r') detail.remove_suffix(1);
  }
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kDetailChars && pos < detail.size(); ++chars) {
    std::uint32_t cp = 0;
    std::size_t len = zorvik::utf8_seq(detail, pos, cp);
    pos += len ? len : 1;
  }
  return detail.substr(0, pos);
}

// Reads `query` from the database at `path` when it is a regular file, each
// row written into `out` by `write_row`. A missing file or table reads as no
// rows.
template <class WriteRow>
Status read_table(const fs::path& path, std::string_view query, JsonWriter& out, WriteRow write_row) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  sql::OpenOptions options;
  options.read_only = true;
  options.no_mutex = true;
  options.busy_timeout = std::chrono::milliseconds(2000);
  auto db = sql::Database::open(path, options);
  if (!db) {
    // The opener's error is "open <path>" over SQLite's reason.
    const Error& e = db.error();
    Error reason(e.causes().empty() ? e.message() : e.causes().front(), e.code());
    return zorvik::fail(std::move(reason).context(fmt::format("open {} read-only", path.string())));
  }
  auto stmt = db->prepare(query);
  if (!stmt) {
    if (stmt.error().message().starts_with("no such table")) return {};
    return zorvik::fail(std::move(stmt.error()));
  }
  while (ZV_TRY(stmt->step())) ZV_TRY(write_row(*stmt, out));
  return {};
}

Status write_node(const sql::Statement& s, JsonWriter& w) {
  // Columns: domain, version, abi_version, source, health, enabled, installed_at, updated_at.
  const std::int64_t abi_version = ZV_TRY(s.column<std::int64_t>(2));
  const std::int64_t enabled = ZV_TRY(s.column<std::int64_t>(5));
  w.begin_object();
  w.member("abi_version", abi_version);
  w.member("domain", ZV_TRY(text_column(s, 0)));
  w.member("enabled", enabled != 0);
  w.member("health", ZV_TRY(text_column(s, 4)));
  w.member("installed_at", ZV_TRY(text_column(s, 6)));
  w.member("source", ZV_TRY(text_column(s, 3)));
  w.member("updated_at", ZV_TRY(text_column(s, 7)));
  w.member("version", ZV_TRY(text_column(s, 1)));
  w.end_object();
  return {};
}

Status write_bundled(const sql::Statement& s, JsonWriter& w) {
  // Columns: domain, node_version, sha256, state, detail, updated_at.
  w.begin_object();
  w.member("detail", short_detail(ZV_TRY(text_column(s, 4))));
  w.member("domain", ZV_TRY(text_column(s, 0)));
  w.member("node_version", ZV_TRY(text_column(s, 1)));
  w.member("sha256", ZV_TRY(text_column(s, 2)));
  w.member("state", ZV_TRY(text_column(s, 3)));
  w.member("updated_at", ZV_TRY(text_column(s, 5)));
  w.end_object();
  return {};
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  auto options = ZV_TRY(parse(args));
  if (!options) return {};
  const fs::path data = options->root / "data";

  // Each table is read once into its own array (no transaction spans the
  // two); the members then go out in ascending key order.
  JsonWriter nodes;
  nodes.begin_array();
  ZV_TRY_CTX(read_table(data / "registry.db", kNodesQuery, nodes, write_node), "read node registry");
  nodes.end_array();

  JsonWriter bundled;
  bundled.begin_array();
  ZV_TRY_CTX(read_table(data / "state.db", kBundledQuery, bundled, write_bundled), "read bundled node outcomes");
  bundled.end_array();

  std::string out = "{\"bundled\":" + bundled.take() + ",\"nodes\":" + nodes.take() + ",\"schema\":1}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zorvik_agent::node_list
