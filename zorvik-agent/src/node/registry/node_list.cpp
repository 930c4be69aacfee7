#include "node/registry/node_list.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "platform/registry_listing.hpp"

namespace zorvik_agent::node::registry {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
namespace listing = zorvik_core::platform::registry_listing;
using zorvik::JsonWriter;
using zorvik::Result;
using zorvik::Status;

namespace {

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

// A text, refused when it is not UTF-8: the listing must stay JSON.
Result<std::string_view> utf8(std::string_view text, int index, std::string_view name) {
  if (!zorvik::is_valid_utf8(text))
    return zorvik::fail(fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name));
  return text;
}

Result<std::string_view> text_column(const sql::Statement& stmt, int index) {
  return utf8(ZV_TRY(stmt.column<std::string_view>(index)), index, stmt.column_name(index));
}

Result<std::string_view> text_column(const listing::NodeRow& row, listing::NodeColumn column) {
  return utf8(ZV_TRY(row.text(column)), listing::NodeRow::index(column), row.name(column));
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

Status write_node(const listing::NodeRow& row, JsonWriter& w) {
  using C = listing::NodeColumn;
  const std::int64_t abi_version = ZV_TRY(row.integer(C::abi_version));
  const std::int64_t enabled = ZV_TRY(row.integer(C::enabled));
  w.begin_object();
  w.member("abi_version", abi_version);
  w.member("domain", ZV_TRY(text_column(row, C::domain)));
  w.member("enabled", enabled != 0);
  w.member("health", ZV_TRY(text_column(row, C::health)));
  w.member("installed_at", ZV_TRY(text_column(row, C::installed_at)));
  w.member("source", ZV_TRY(text_column(row, C::source)));
  w.member("updated_at", ZV_TRY(text_column(row, C::updated_at)));
  w.member("version", ZV_TRY(text_column(row, C::version)));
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

// Reads the nodes of the registry at `path` into `out`. A missing file or
// table reads as no rows.
Status read_nodes(const fs::path& path, JsonWriter& out) {
  auto db = ZV_TRY(listing::open_for_listing(path));
  if (!db) return {};
  return listing::for_each_node(*db, [&](const listing::NodeRow& row) -> Result<bool> {
    ZV_TRY(write_node(row, out));
    return true;
  });
}

// Reads the bundled-node outcomes of the state database at `path` into
// `out`. A missing file or table reads as no rows.
Status read_bundled(const fs::path& path, JsonWriter& out) {
  auto db = ZV_TRY(listing::open_for_listing(path));
  if (!db) return {};
  auto stmt = ZV_TRY(listing::prepare_listing(*db, kBundledQuery));
  if (!stmt) return {};
  while (ZV_TRY(stmt->step())) ZV_TRY(write_bundled(*stmt, out));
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
  ZV_TRY_CTX(read_nodes(listing::registry_path(options->root), nodes), "read node registry");
  nodes.end_array();

  JsonWriter bundled;
  bundled.begin_array();
  ZV_TRY_CTX(read_bundled(data / "state.db", bundled), "read bundled node outcomes");
  bundled.end_array();

  std::string out = "{\"bundled\":" + bundled.take() + ",\"nodes\":" + nodes.take() + ",\"schema\":1}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zorvik_agent::node::registry
