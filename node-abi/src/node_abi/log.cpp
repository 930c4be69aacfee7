#include "node_abi/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "common/sqlite.hpp"

namespace node_abi::log {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using zorvik::Error;

namespace {

constexpr std::string_view kProbe = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'log' LIMIT 1";
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " request_id TEXT NOT NULL,"
    " stage TEXT NOT NULL,"
    " log_text TEXT NOT NULL)";

// One line: the error's message and its causes.
std::unexpected<Error> line(std::string_view what, const Error& err) {
  return zorvik::fail(fmt::format("{}: {}", what, err.render()));
}

}  // namespace

zorvik::Status ensure_execlogs_db(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);  // mkdir with 0777, narrowed by the umask
    if (ec) return zorvik::fail(fmt::format("create {}: {}", parent.string(), ec.message()));
  }

  std::error_code ec;
  const bool existed = fs::exists(path, ec);

  sql::OpenOptions options;
  options.uri = true;
  options.no_mutex = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto db = sql::Database::open(path, options);
  // The opener's error already reads "open <path>: <reason>".
  if (!db) return zorvik::fail(db.error().render());

  if (!existed && !fs::exists(path, ec)) return zorvik::fail(fmt::format("failed to create {}", path.string()));

  {
    auto probe = db->prepare(kProbe);
    if (!probe) return line("probe log table", probe.error());
    auto row = probe->step();
    if (!row) return line("probe log table", row.error());
    if (*row) return {};
  }
  if (auto created = db->exec(kCreate); !created) return line("create log table", created.error());
  return {};
}

}  // namespace node_abi::log
