#include "lumbra_files/read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace lumbra_files {

std::expected<ops::TextKind, ops::Fail> read_limited(int fd, std::size_t limit, std::string& bytes) {
  bytes.clear();
  const std::size_t want = limit + 1;
  std::size_t chunk = 65536;
  while (bytes.size() < want) {
    const std::size_t have = bytes.size();
    int error = 0;
    bool end = false;
    bytes.resize_and_overwrite(std::min(want, have + chunk), [&](char* data, std::size_t size) {
      ssize_t n = ::read(fd, data + have, size - have);
      if (n < 0) {
        error = errno;
        return have;
      }
      end = n == 0;
      return have + static_cast<std::size_t>(n);
    });
    if (error == EINTR) continue;
    if (error != 0)
      return std::unexpected(
          ops::Fail{ops::FailKind::Unreadable,
                    "path could not be read: " + std::error_code(error, std::generic_category()).message()});
    if (end) break;
    chunk = std::min<std::size_t>(chunk * 2, 1 << 20);
  }
  if (bytes.size() > limit)
    return std::unexpected(
        ops::Fail{ops::FailKind::TooLarge, "FILE_TOO_LARGE: file exceeds " + std::to_string(limit) + " bytes"});
  const ops::TextKind kind = ops::text_kind(bytes);
  if (kind == ops::TextKind::NotUtf8)
    return std::unexpected(ops::Fail{ops::FailKind::Unreadable, "TEXT_ONLY: file is not UTF-8"});
  return kind;
}

std::expected<std::string, ops::Fail> read_limited(int fd, std::size_t limit) {
  std::string bytes;
  auto read = read_limited(fd, limit, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

namespace {

// An integer that fits a signed 64-bit value; 0 when absent. A larger
// integer is one, just out of range, and is told so.
ops::Param<std::int64_t> offset_param(const zorvik::Json& params) {
  auto it = params.find("offset");
  if (it == params.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::unexpected("'offset' must be from -9223372036854775808 to 9223372036854775807");
  }
  return std::unexpected("'offset' must be an integer");
}

}  // namespace

ops::Outcome read_file(const policy::Grant& grant, const zorvik::Json& params) {
  auto path = ops::required_str(params, "path");
  if (!path) return {ops::kBadRequest, path.error()};
  auto offset = offset_param(params);
  if (!offset) return {ops::kBadRequest, offset.error()};
  auto length = ops::optional_usize(params, "length", 100, 500);
  if (!length) return {ops::kBadRequest, length.error()};
  if (auto unknown = ops::unexpected(params, {"path", "offset", "length"})) return {ops::kBadRequest, *unknown};

  auto opened = ops::resolve(grant, *path, false);
  if (!opened) return ops::finish(std::unexpected(std::move(opened.error())));
  auto text = read_limited(opened->fd.get(), kReadFileLimit);
  opened->fd.reset();
  if (!text) return ops::finish(std::unexpected(std::move(text.error())));

  // Where each line starts; a line ends just after its line feed.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text->size();) {
    starts.push_back(at);
    std::size_t feed = text->find('\n', at);
    at = feed == std::string::npos ? text->size() : feed + 1;
  }
  const std::size_t total = starts.size();
  std::size_t start = 0;
  if (*offset >= 0) {
    start = std::min(static_cast<std::uint64_t>(*offset), static_cast<std::uint64_t>(total));
  } else {
    // Adding a negative offset to the total; the magnitude of INT64_MIN fits an unsigned.
    const std::uint64_t back = static_cast<std::uint64_t>(-(*offset + 1)) + 1;
    start = back >= total ? 0 : total - static_cast<std::size_t>(back);
  }
  const std::size_t wanted_end = start > std::numeric_limits<std::size_t>::max() - *length
                                     ? std::numeric_limits<std::size_t>::max()
                                     : start + *length;
  const std::size_t end = std::min(total, wanted_end);
  const std::size_t from = start < total ? starts[start] : text->size();
  const std::size_t to = end < total ? starts[end] : text->size();
  std::string content = text->substr(from, to - from);

  bool truncated = false;
  zorvik::Json next_offset = end;
  bool has_more = wanted_end < total;
  if (content.size() > kContentLimit) {
    std::size_t cut = kContentLimit;
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
    content.resize(cut);
    truncated = true;
    next_offset = nullptr;
    has_more = true;
  }
  const std::size_t returned = ops::count_lines(content);
  return ops::finish(zorvik::Json{{"path", opened->path},
                                  {"offset", start},
                                  {"total_lines", total},
                                  {"returned_lines", returned},
                                  {"content", std::move(content)},
                                  {"truncated", truncated},
                                  {"has_more", has_more},
                                  {"next_offset", std::move(next_offset)}});
}

}  // namespace lumbra_files
