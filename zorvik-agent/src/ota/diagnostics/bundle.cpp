// The diagnostics bundle: a GNU tar of four text members, gzip level 6,
// built in memory.

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "ota/diagnostics/diagnostics.hpp"

namespace zorvik_agent::ota::diagnostics {

namespace {

template <class T>
std::string text_or_empty(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string();
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_output(archive*, void* client, const void* buffer, size_t length) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

zorvik::Error archive_error(archive* a, std::string what) {
  const char* why = archive_error_string(a);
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
  std::string out;
  // Compressed text rarely grows; a quarter of the input saves most regrowth.
  out.reserve((meta.size() + stdout_bytes.size() + stderr_bytes.size() + agent_log_tail.size()) / 4 + 4096);
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return zorvik::fail("start tar");
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, append_output, nullptr, nullptr) != ARCHIVE_OK)
    return std::unexpected(archive_error(a.get(), "start tar"));

  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  const std::pair<const char*, std::string_view> members[] = {
      {"meta", meta}, {"stdout", stdout_bytes}, {"stderr", stderr_bytes}, {"agent-log-tail", agent_log_tail}};
  for (const auto& [name, body] : members) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(body.size()));
    archive_entry_set_mtime(e.get(), static_cast<time_t>(secs), 0);
    const std::string what = std::string("append tar entry ") + name;
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), what));
    std::size_t done = 0;
    while (done < body.size()) {
      la_ssize_t n = archive_write_data(a.get(), body.data() + done, body.size() - done);
      if (n <= 0) return std::unexpected(archive_error(a.get(), what));
      done += static_cast<std::size_t>(n);
    }
    if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), what));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(archive_error(a.get(), "finish tar"));
  if (archive_write_free(a.release()) != ARCHIVE_OK) return zorvik::fail("finish gzip");
  return out;
}

}  // namespace zorvik_agent::ota::diagnostics
