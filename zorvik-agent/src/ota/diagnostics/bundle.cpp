// The diagnostics bundle: a GNU tar of four text members, gzip level 6,
// built in memory.

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "common/dynamic_library.hpp"
#include "ota/diagnostics/diagnostics.hpp"

namespace zorvik_agent::ota::diagnostics {

namespace {

template <class T>
std::string text_or_empty(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string();
}

// libarchive is loaded on the first bundle rather than linked: it brings
// libxml2, ICU and a shared C++ runtime, which every agent process (each node
// child among them) would otherwise map and bind at start.
struct Libarchive {
  decltype(&archive_write_new) write_new;
  decltype(&archive_write_free) write_free;
  decltype(&archive_write_set_format_gnutar) set_format_gnutar;
  decltype(&archive_write_add_filter_gzip) add_filter_gzip;
  decltype(&archive_write_set_filter_option) set_filter_option;
  decltype(&archive_write_set_bytes_in_last_block) set_bytes_in_last_block;
  decltype(&archive_write_open2) open2;
  decltype(&archive_write_header) write_header;
  decltype(&archive_write_data) write_data;
  decltype(&archive_write_finish_entry) finish_entry;
  decltype(&archive_write_close) write_close;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_new) entry_new;
  decltype(&archive_entry_free) entry_free;
  decltype(&archive_entry_set_pathname) entry_set_pathname;
  decltype(&archive_entry_set_filetype) entry_set_filetype;
  decltype(&archive_entry_set_perm) entry_set_perm;
  decltype(&archive_entry_set_size) entry_set_size;
  decltype(&archive_entry_set_mtime) entry_set_mtime;
};

// The name of the libarchive the build was configured against.
constexpr const char* kLibarchiveFile = ZORVIK_LIBARCHIVE_SONAME;

Result<Libarchive> load_libarchive() {
  // Kept for the life of the process.
  void* h = dlopen(kLibarchiveFile, RTLD_NOW | RTLD_LOCAL);
  if (!h)
    return zorvik::fail(
        zorvik::Error(zorvik::dl_error()).context(fmt::format("load {}, which bundles need", kLibarchiveFile)));
  Libarchive t{};
  const char* missing = nullptr;
#define ZV_RESOLVE(field, symbol) \
  if (!missing && !zorvik::dl_resolve(h, #symbol, t.field)) missing = #symbol
  ZV_RESOLVE(write_new, archive_write_new);
  ZV_RESOLVE(write_free, archive_write_free);
  ZV_RESOLVE(set_format_gnutar, archive_write_set_format_gnutar);
  ZV_RESOLVE(add_filter_gzip, archive_write_add_filter_gzip);
  ZV_RESOLVE(set_filter_option, archive_write_set_filter_option);
  ZV_RESOLVE(set_bytes_in_last_block, archive_write_set_bytes_in_last_block);
  ZV_RESOLVE(open2, archive_write_open2);
  ZV_RESOLVE(write_header, archive_write_header);
  ZV_RESOLVE(write_data, archive_write_data);
  ZV_RESOLVE(finish_entry, archive_write_finish_entry);
  ZV_RESOLVE(write_close, archive_write_close);
  ZV_RESOLVE(error_string, archive_error_string);
  ZV_RESOLVE(entry_new, archive_entry_new);
  ZV_RESOLVE(entry_free, archive_entry_free);
  ZV_RESOLVE(entry_set_pathname, archive_entry_set_pathname);
  ZV_RESOLVE(entry_set_filetype, archive_entry_set_filetype);
  ZV_RESOLVE(entry_set_perm, archive_entry_set_perm);
  ZV_RESOLVE(entry_set_size, archive_entry_set_size);
  ZV_RESOLVE(entry_set_mtime, archive_entry_set_mtime);
#undef ZV_RESOLVE
  if (missing) return zorvik::fail(fmt::format("{} lacks {}", kLibarchiveFile, missing));
  return t;
}

// Loaded once per process; later calls give the same table or the same error.
Result<const Libarchive*> libarchive() {
  static const Result<Libarchive> loaded = load_libarchive();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

la_ssize_t append_output(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

zorvik::Error archive_error(const Libarchive& la, archive* a, std::string what) {
  const char* why = la.error_string(a);
  return zorvik::Error(std::move(what)).caused_by(why ? why : "unknown archive error");
}

}  // namespace

std::string format_meta(const BundleMeta& m) {
  std::string out;
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("step_id", m.step_id.value_or(""));
  line("attempt", std::to_string(m.attempt));
  line("exit_code", std::to_string(m.exit_code));
  line("signal", "");
  line("duration_ms", std::to_string(m.duration_ms));
  line("timed_out", m.timed_out ? "true" : "false");
  line("agent_version", m.host.agent_version);
  line("os_build", m.host.os_build);
  line("uptime_secs", text_or_empty(m.host.uptime_secs));
  line("disk_free_bytes", text_or_empty(m.host.disk_free_bytes));
  line("mem_available_bytes", text_or_empty(m.host.mem_available_bytes));
  line("collected_at", m.collected_at);
  return out;
}

Result<std::string> build_bundle(std::string_view meta, std::string_view stdout_bytes, std::string_view stderr_bytes,
                                 std::string_view agent_log_tail, std::chrono::system_clock::time_point mtime) {
  const Libarchive* la = ZV_TRY(libarchive());
  std::string out;
  // Compressed text rarely grows; a quarter of the input saves most regrowth.
  out.reserve((meta.size() + stdout_bytes.size() + stderr_bytes.size() + agent_log_tail.size()) / 4 + 4096);
  auto free_archive = [la](archive* p) { la->write_free(p); };
  std::unique_ptr<archive, decltype(free_archive)> a(la->write_new(), free_archive);
  if (!a) return zorvik::fail("start tar");
  if (la->set_format_gnutar(a.get()) != ARCHIVE_OK || la->add_filter_gzip(a.get()) != ARCHIVE_OK ||
      la->set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      la->set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      la->open2(a.get(), &out, nullptr, append_output, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(archive_error(*la, a.get(), "start tar"));

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  const std::pair<const char*, std::string_view> members[] = {
      {"meta", meta}, {"stdout", stdout_bytes}, {"stderr", stderr_bytes}, {"agent-log-tail", agent_log_tail}};
  auto free_entry = [la](archive_entry* p) { la->entry_free(p); };
  for (const auto& [name, body] : members) {
    const std::string what = fmt::format("append tar entry {}", name);
    std::unique_ptr<archive_entry, decltype(free_entry)> e(la->entry_new(), free_entry);
    if (!e) return zorvik::fail(what);
    la->entry_set_pathname(e.get(), name);
    la->entry_set_filetype(e.get(), AE_IFREG);
    la->entry_set_perm(e.get(), 0644);
    la->entry_set_size(e.get(), static_cast<la_int64_t>(body.size()));
    la->entry_set_mtime(e.get(), static_cast<time_t>(secs), 0);
    if (la->write_header(a.get(), e.get()) != ARCHIVE_OK) return std::unexpected(archive_error(*la, a.get(), what));
    std::size_t done = 0;
    while (done < body.size()) {
      la_ssize_t n = la->write_data(a.get(), body.data() + done, body.size() - done);
      if (n <= 0) return std::unexpected(archive_error(*la, a.get(), what));
      done += static_cast<std::size_t>(n);
    }
    if (la->finish_entry(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(*la, a.get(), what));
  }
  if (la->write_close(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(*la, a.get(), "finish tar"));
  if (la->write_free(a.release()) != ARCHIVE_OK) return zorvik::fail("finish gzip");
  return out;
}

}  // namespace zorvik_agent::ota::diagnostics
