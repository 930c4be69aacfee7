// The release check against a loopback manifest server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <thread>

#include "agent/update.hpp"
#include "common/json.hpp"
#include "testing/env.hpp"

using namespace zorvik_agent::agent::update;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class ManifestServer {
 public:
  ManifestServer() {
    server_.Get(R"(/base/(\w+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
      std::string ch = req.matches[1];
      std::lock_guard lk(mu_);
      requests_.push_back(ch);
      auto it = bodies_.find(ch);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/base"; }
  void serve(const std::string& channel, const std::string& body) {
    std::lock_guard lk(mu_);
    bodies_[channel] = body;
  }
  std::vector<std::string> take_requests() {
    std::lock_guard lk(mu_);
    return std::exchange(requests_, {});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> requests_;
};

struct Fixture {
  TempDir cache;
  ScopedEnv env;
  ManifestServer server;
  Fixture() { env.set("XDG_CACHE_HOME", cache.path().string()); }
  fs::path cache_file() const { return cache / "zorvik/update-check.json"; }
};

}  // namespace

TEST(UpdateCheck, FallsBackAcrossChannelsAndCaches) {
  Fixture f;
  f.server.serve(
      "dev",
      R"({"version":"5.0.9","release_notes_url":"https://notes","assets":{"b":{"url":"u2"},"a":{"url":"u1","sha256":"ab"}}})");
  auto r = check_with_base(f.server.base() + "//", "stable", "5.0.8");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->channel, "dev");
  EXPECT_EQ(r->latest_version, "5.0.9");
  EXPECT_TRUE(r->update_available);
  EXPECT_EQ(f.server.take_requests(), (std::vector<std::string>{"stable", "dev"}));

  std::ifstream in(f.cache_file());
  std::string cached((std::istreambuf_iterator<char>(in)), {});
  auto j = zorvik::parse_ordered_json_strict(cached);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["channel"], "dev");
  EXPECT_EQ(j->begin().key(), "checked_at");
  EXPECT_EQ((*j)["manifest"]["assets"].begin().key(), "a");
  EXPECT_NE(cached.find("\n  \"channel\""), std::string::npos);  // two-space indentation

  // The cache names "dev": a check for "stable" fetches again, one for "dev" does not.
  ASSERT_TRUE(check_with_base(f.server.base(), "dev", "5.0.8"));
  EXPECT_TRUE(f.server.take_requests().empty());
  ASSERT_TRUE(check_with_base(f.server.base(), "stable", "5.0.8"));
  EXPECT_EQ(f.server.take_requests(), (std::vector<std::string>{"stable", "dev"}));
}

TEST(UpdateCheck, CacheAgeBoundary) {
  Fixture f;
  f.server.serve("beta", R"({"version":"9.9.9"})");
  auto write_cache = [&](int64_t age) {
    fs::create_directories(f.cache_file().parent_path());
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(f.cache_file())
        << R"({"checked_at":)" << now - age
        << R"(,"channel":"beta","latest_version":"1.0.0","release_notes_url":"","manifest":{"version":"1.0.0"}})";
  };
  write_cache(86'400 - 5);
  auto fresh = check_with_base(f.server.base(), "beta", "1.0.0");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->latest_version, "1.0.0");
  EXPECT_TRUE(f.server.take_requests().empty());
  write_cache(86'401);
  auto stale = check_with_base(f.server.base(), "beta", "1.0.0");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->latest_version, "9.9.9");
  // A cache that does not decode is no cache.
  std::ofstream(f.cache_file()) << "{garbage";
  EXPECT_TRUE(check_with_base(f.server.base(), "beta", "1.0.0"));
}

TEST(UpdateCheck, Errors) {
  Fixture f;
  auto none = check_with_base(f.server.base(), "stable", "5.0.8");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().render(), "fetch manifest " + f.server.base() + "/latest.json: HTTP 404 Not Found");

  f.server.serve("latest", R"({"version":""})");
  auto empty = check_with_base(f.server.base(), "latest", "5.0.8");
  ASSERT_FALSE(empty);
  // "latest" is the requested channel; the last fallback ("stable") 404s.
  EXPECT_EQ(empty.error().render(), "fetch manifest " + f.server.base() + "/stable.json: HTTP 404 Not Found");
  f.server.serve("stable", R"({"release_notes_url":"x"})");
  f.server.serve("dev", R"({"version":""})");
  auto missing = check_with_base(f.server.base(), "latest", "5.0.8");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "parse manifest " + f.server.base() + "/stable.json: missing field `version`");
  f.server.serve("stable", R"({"version":""})");
  EXPECT_EQ(check_with_base(f.server.base(), "latest", "5.0.8").error().render(), "manifest missing version");

  f.server.take_requests();
  ScopedEnv e;
  e.unset("XDG_CACHE_HOME").unset("HOME");
  auto home = check_with_base(f.server.base(), "stable", "5.0.8");
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().render(), "find home dir");
  EXPECT_TRUE(f.server.take_requests().empty());
}

TEST(UpdateCheck, VersionComparison) {
  struct Case {
    const char* current;
    const char* latest;
    bool available;
  } cases[] = {
      {"5.0.8", "5.0.9", true},
      {"5.0.10", "5.0.9", false},
      {"5.0.8", "v5.0.8", false},
      {"5.0.8-dirty+abc", "5.0.8", false},
      {"dev", "1.0.0", true},
      {"1.0.0", "dev", false},
      {"", "", false},
      {"5.0.8", "5.1", true},
      {"5.0.8", "5.0.8-rc1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_update_available(c.current, c.latest), c.available) << c.current << " " << c.latest;
  EXPECT_EQ(parse_version_parts("5.1"), (VersionParts{5, 1, 0}));
  EXPECT_EQ(parse_version_parts("5.0.8-rc1"), (VersionParts{5, 0, 0}));
  EXPECT_EQ(parse_version_parts("5.0.8b"), (VersionParts{5, 0, 8}));
  EXPECT_EQ(parse_version_parts("5.0.8-beta"), (VersionParts{5, 0, 8}));
  EXPECT_EQ(parse_version_parts("vv+1.99999999999.3"), (VersionParts{1, 0, 3}));
}
