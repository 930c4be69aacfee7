#pragma once
// A download source for tests: the HTTPS test server on 127.0.0.1:443 (the
// only port a source may use), whose CA this build's curl runs trust, serving
// files by path with a strong ETag for HEAD, ranges and If-Match for GET.
// Test programs take turns at the port (the server locks it).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "testing/https_server.hpp"

namespace shell_testing {

inline zorvik::Json download_policy(const std::vector<std::string>& origins, const std::string& binding = "bind-1") {
  return {{"schema", 1}, {"binding_id", binding}, {"enabled", true}, {"allowed_origins", origins}};
}

// What the server serves at one path.
struct Served {
  std::string content;
  std::string etag = "\"v1\"";
  // The ETag a transfer's If-Match is compared with (the source changed
  // between the probe and the transfer when it differs).
  std::optional<std::string> current_etag{};
  int head_status = 200;
  std::vector<std::pair<std::string, std::string>> head_headers{};
  // The bytes a transfer receives, when they are not `content`.
  std::optional<std::string> body{};
  // Runs when a transfer asks for the file, before it is answered.
  std::function<void()> on_transfer{};
};

class LoopbackSource {
 public:
  LoopbackSource() = default;
  ~LoopbackSource() {
    if (server_) server_->stop();
  }
  LoopbackSource(const LoopbackSource&) = delete;
  LoopbackSource& operator=(const LoopbackSource&) = delete;

  // Waits until no other test serves on port 443, then serves there.
  zorvik::Status start() {
    auto started = zorvik::testing::HttpsServer::start({.port = 443});
    if (!started) return std::unexpected(started.error());
    server_ = std::move(*started);
    std::error_code ec;
    std::filesystem::copy_file(server_->ca_cert_path(), ZORVIK_LUMBRA_SHELL_TEST_CA,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::permissions(ZORVIK_LUMBRA_SHELL_TEST_CA, std::filesystem::perms(0644), ec);
    if (ec) return zorvik::fail("test CA not written: " + ec.message());
    for (const char* method : {"HEAD", "GET"}) {
      server_->handle(method, "/*", [this](const zorvik::testing::HttpRequest& req) { return answer(req); });
    }
    return {};
  }

  void serve(const std::string& path, Served what) {
    std::lock_guard lock(mutex_);
    served_[path] = std::move(what);
  }

  zorvik::testing::HttpsServer& server() { return *server_; }

 private:
  zorvik::testing::HttpResponse answer(const zorvik::testing::HttpRequest& req) {
    std::function<void()> before;
    {
      std::lock_guard lock(mutex_);
      auto it = served_.find(req.path);
      if (it != served_.end() && req.method == "GET") before = it->second.on_transfer;
    }
    if (before) before();
    std::lock_guard lock(mutex_);
    auto it = served_.find(req.path);
    if (it == served_.end()) return {404, "missing\n"};
    const Served& s = it->second;
    if (req.method == "HEAD") {
      zorvik::testing::HttpResponse out{s.head_status, s.content, "application/octet-stream", s.head_headers};
      out.headers.emplace_back("ETag", s.etag);
      return out;
    }
    const std::string now = s.current_etag.value_or(s.etag);
    if (auto match = req.header("If-Match"); match && *match != now) return {412, "precondition failed\n"};
    const std::string& bytes = s.body ? *s.body : s.content;
    auto range = req.range();
    const std::size_t first = range ? range->first : 0;
    if (first > bytes.size()) return {416, "range\n"};
    zorvik::testing::HttpResponse out{
        range ? 206 : 200, bytes.substr(first), "application/octet-stream", {{"ETag", now}}};
    if (range)
      out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, bytes.size() - 1, bytes.size()));
    return out;
  }

  std::unique_ptr<zorvik::testing::HttpsServer> server_;
  std::mutex mutex_;
  std::map<std::string, Served> served_;
};

}  // namespace shell_testing
