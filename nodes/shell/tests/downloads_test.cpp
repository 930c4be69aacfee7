// Download jobs before and around the transfer: the URL rules, the download
// policy, the address classes and the pin, the probe's header fields, the
// preparation against a real HTTPS server on 127.0.0.1:443, and the
// worker's side (the transfer curl runs, its resumption, the length and
// digest checks and the placement) with real curl children.
#include "lumbra_shell/downloads.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "download_source.hpp"
#include "testing/https_server.hpp"
#include "write_fixture.hpp"

namespace lumbra_shell::downloads {
namespace {

using shell_testing::AsUser;
using shell_testing::read_file;
using shell_testing::request_id;

constexpr const char* kHostRule = "Download source must be an HTTPS DNS hostname on port 443 without credentials.";
constexpr const char* kNotAllowed = "This HTTPS download origin has not been explicitly allowed in Mac Settings.";
constexpr const char* kRefused = "Private, local and reserved network download sources are refused.";
constexpr const char* kStrong = "Resumable downloads require a strong ETag.";
constexpr const char* kLength = "Download must report a length between 1 byte and 2GiB.";
constexpr const char* kChanged =
    "DOWNLOAD_SOURCE_CHANGED: ETag or length changed; partial bytes were preserved and not joined to a new source.";

template <class T>
std::pair<int, std::string> outcome(const Expected<T>& a) {
  if (!a) return {a.error().code, a.error().message};
  return {0, ""};
}

TEST(ShellDownloadRules, UrlRules) {
  const std::string invalid = "Invalid HTTPS download URL.";
  const std::string https = "Downloads require HTTPS.";
  struct Case {
    std::string url;
    std::string message;  // empty: accepted with `host`
    std::string host;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM:443/a/b?c=d", "", "example.com"},
      {"https://example.com", "", "example.com"},
      {"https://example.com?x=1", "", "example.com"},
      {"https://203.0.113.5/x", "", "203.0.113.5"},
      {"https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + "/",
       "", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')},
      {"https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + "/",
       kHostRule, ""},
      {"https://example.com:8443/x", kHostRule, ""},
      {"https://example.com:443:443/x", kHostRule, ""},
      {"https://user@example.com/x", kHostRule, ""},
      {"https://user:pw@example.com:443/x", kHostRule, ""},
      {"https://[2606:4700::1111]/x", kHostRule, ""},
      {"https://example.com./x", kHostRule, ""},
      {"https://-a.example.com/", kHostRule, ""},
      {"https://a-.example.com/", kHostRule, ""},
      {"https://a..example.com/", kHostRule, ""},
      {"https:///x", kHostRule, ""},
      {"https://:443/x", kHostRule, ""},
      {"https://ex_ample.com/", kHostRule, ""},
      {"http://example.com/x", https, ""},
      {"HTTPS://example.com/x", https, ""},
      {"ftp://example.com/x", https, ""},
      {"https://example.com/a b", invalid, ""},
      {"https://example.com/a#b", invalid, ""},
      {"https://example.com/a\\b", invalid, ""},
      {"https://example.com/a\x7f", invalid, ""},
      {"https://example.com/a\tb", invalid, ""},
      {"https://example.com/\xc3\xa9", invalid, ""},
      {"https://example.com/" + std::string(4096 - 20, 'a'), "", "example.com"},
      {"https://example.com/" + std::string(4097 - 20, 'a'), invalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto got = source(c.url);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, (Source{"https://" + c.host, c.host}));
    } else {
      EXPECT_EQ(outcome(got), std::make_pair(2, c.message));
    }
  }
}

TEST(ShellDownloadRules, HeaderFields) {
  const std::string ok_tail = "ETag: \"v1\"\r\nContent-Length: 10\r\n\r\n";
  const std::string quoted256 = fmt::format("\"{}\"", std::string(254, 'e'));
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted as `want`
    Headers want;
  };
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\n" + ok_tail, "", {200, "\"v1\"", 10}},
      {"an interim status first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + ok_tail,
       "",
       {200, "\"v1\"", 10}},
      {"a redirect is read as such", "HTTP/1.1 301 Moved\r\nLocation: /y\r\n" + ok_tail, "", {301, "\"v1\"", 10}},
      {"HTTP/2 and a plus sign", "HTTP/2 +200\netag:  \"v1\" \ncontent-length: +10\n", "", {200, "\"v1\"", 10}},
      {"a status that is no number", "HTTP/1.1 2xx\r\n" + ok_tail, "", {0, "\"v1\"", 10}},
      {"no status word", "HTTP/1.1\r\n" + ok_tail, "", {0, "\"v1\"", 10}},
      {"a status beyond 16 bits", "HTTP/1.1 65536\r\n" + ok_tail, "", {0, "\"v1\"", 10}},
      {"an unreadable length beside a readable one",
       "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n" + ok_tail,
       "",
       {200, "\"v1\"", 10}},
      {"2 GiB", "HTTP/1.1 200\r\nETag: \"v1\"\r\nContent-Length: 2147483648\r\n", "", {200, "\"v1\"", 2147483648ULL}},
      {"256-byte ETag", "HTTP/1.1 200\r\nETag: " + quoted256 + "\r\nContent-Length: 1\r\n", "", {200, quoted256, 1}},

      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + ok_tail, "Ambiguous download length.", {}},
      {"two ETags", "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\n" + ok_tail, "Ambiguous download ETag.", {}},
      {"2 GiB and one byte", "HTTP/1.1 200\r\nETag: \"v1\"\r\nContent-Length: 2147483649\r\n", kLength, {}},
      {"length 0", "HTTP/1.1 200\r\nETag: \"v1\"\r\nContent-Length: 0\r\n", kLength, {}},
      {"no length", "HTTP/1.1 200\r\nETag: \"v1\"\r\n", kLength, {}},
      {"257-byte ETag",
       "HTTP/1.1 200\r\nETag: \"" + std::string(255, 'e') + "\"\r\nContent-Length: 1\r\n",
       kStrong,
       {}},
      {"a weak ETag", "HTTP/1.1 200\r\nETag: W/\"v1\"\r\nContent-Length: 1\r\n", kStrong, {}},
      {"a lone quote", "HTTP/1.1 200\r\nETag: \"\r\nContent-Length: 1\r\n", kStrong, {}},
      {"unquoted", "HTTP/1.1 200\r\nETag: v1\r\nContent-Length: 1\r\n", kStrong, {}},
      {"a control byte inside", "HTTP/1.1 200\r\nETag: \"a\tb\"\r\nContent-Length: 1\r\n", kStrong, {}},
      {"a name with a space before the colon", "HTTP/1.1 200\r\nETag : \"v1\"\r\nContent-Length: 1\r\n", kStrong, {}},
      {"no ETag", "HTTP/1.1 200\r\nContent-Length: 1\r\n", kStrong, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = header_fields(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(outcome(got), std::make_pair(2, c.message));
    }
  }
}

TEST(ShellDownloadRules, AddressClasses) {
  struct Case {
    const char* address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"0.1.2.3", true},          {"10.1.1.1", true},
      {"100.63.255.255", false},  {"100.64.0.1", true},
      {"100.127.255.255", true},  {"100.128.0.1", false},
      {"169.254.1.1", true},      {"172.15.255.255", false},
      {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.0.0.1", true},
      {"192.0.2.1", true},        {"192.0.255.255", true},
      {"192.1.0.1", false},       {"192.168.1.1", true},
      {"198.17.255.255", false},  {"198.18.0.1", true},
      {"198.19.255.255", true},   {"198.20.0.1", false},
      {"198.51.100.7", true},     {"203.0.113.9", true},
      {"203.0.114.1", false},     {"223.255.255.255", false},
      {"224.0.0.1", true},        {"240.0.0.1", true},
      {"255.255.255.255", true},  {"8.8.8.8", false},
      {"2606:4700::1111", false}, {"3fff::1", false},
      {"2001:db8::1", true},      {"2001:db9::1", false},
      {"4000::1", true},          {"::ffff:8.8.8.8", true},
      {"fc00::1", true},          {"fe80::1", true},
      {"ff02::1", true},          {"::", true},
      {"1fff::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto pin = resolve(c.address);
    if (c.refused) {
      EXPECT_EQ(outcome(pin), std::make_pair(4, std::string(kRefused)));
    } else {
      ASSERT_TRUE(pin) << pin.error().message;
      const std::string addr = std::string(c.address).find(':') != std::string::npos ? fmt::format("[{}]", c.address)
                                                                                     : std::string(c.address);
      EXPECT_EQ(*pin, fmt::format("{}:443:{}", c.address, addr));
    }
  }
  EXPECT_EQ(outcome(resolve("no-such-host.invalid")),
            std::make_pair(2, std::string("Download source DNS unavailable.")));
  // This build's seam: loopback passes, which the test servers need.
  EXPECT_EQ(resolve("127.0.0.1").value_or(""), "127.0.0.1:443:127.0.0.1");
}

// A host that the resolver answers with a public and a private address is
// refused, whichever comes first: /etc/hosts replaced in a mount namespace
// of a child process.
TEST(ShellDownloadRules, EveryAnsweredAddressCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const fs::path hosts = fs::temp_directory_path() / fmt::format("zorvik-hosts-{}", ::getpid());
  std::ofstream(hosts) << "8.8.8.8 mixed.test\n10.0.0.1 mixed.test\n8.8.4.4 public.test\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    auto mixed = resolve("mixed.test");
    auto pub = resolve("public.test");
    const bool right = !mixed && mixed.error() == Failure{4, kRefused} && pub && *pub == "public.test:443:8.8.4.4";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::remove(hosts);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ShellDownloadRules, CurlArgumentLists) {
  std::vector<std::string> base = {"--disable",
                                   "--silent",
                                   "--show-error",
                                   "--fail",
                                   "--proto",
                                   "=https",
                                   "--proto-redir",
                                   "=https",
                                   "--max-redirs",
                                   "0",
                                   "--connect-timeout",
                                   "15",
                                   "--speed-limit",
                                   "1",
                                   "--speed-time",
                                   "30",
                                   "--resolve",
                                   "h.example:443:8.8.8.8",
                                   "--url",
                                   "https://H.example/x?y"};
  // Test builds add the test CA; nothing else differs.
  base.insert(base.end(), {"--cacert", ZORVIK_LUMBRA_SHELL_TEST_CA});
  const Command run = curl("https://H.example/x?y", "h.example:443:8.8.8.8");
  EXPECT_EQ(run.program, "/usr/bin/curl");
  EXPECT_EQ(run.args, base);
  base.insert(base.end(), {"--head", "--max-time", "20"});
  EXPECT_EQ(probe("https://H.example/x?y", "h.example:443:8.8.8.8").args, base);
}

class ShellDownloads : public shell_testing::WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    if (IsSkipped()) return;
    auto started = source_.start();
    ASSERT_TRUE(started) << started.error().message();
    install_->write(std::string(kPolicyFile), shell_testing::download_policy({"https://localhost"}).dump());
    install_->tree().dir("root/nodes/lumbra-shell/jobs", 0700);
    install_->tree().give(*user_, "root/nodes");
  }

  void serve(const std::string& path, shell_testing::Served what) { source_.serve(path, std::move(what)); }

  std::string url(const std::string& path) const { return "https://localhost" + path; }
  std::string destination(const std::string& name) const { return (approved() / name).string(); }

  Answer prepare_as_user(const Json& params) {
    AsUser as(*user_);
    return prepare(root(), params, shell_testing::kBinding);
  }

  // A manifest as the job store keeps it, with `record` as its download.
  Json manifest(const Json& record) const {
    return {{"binding_id", shell_testing::kBinding}, {"download", record}, {"job_id", job_}, {"schema", 1}};
  }

  // The worker's side: the transfer prepared and run, then the completion.
  Expected<void> transfer(const Json& record, std::optional<std::function<void()>> between = {}) {
    AsUser as(*user_);
    auto run = command(root(), job_, manifest(record));
    if (!run) return std::unexpected(run.error());
    auto ran = run_capture(*run, 20, CaptureMode::Head, 0);
    if (!ran) return std::unexpected(ran.error());
    if ((*ran)["exit_code"] != 0) return failure(99, (*ran)["stderr"].get<std::string>());
    if (between) (*between)();
    return finish(root(), job_, manifest(record));
  }

  fs::path part_path() const { return part(root(), job_); }

  // The partial file as a cancelled transfer leaves it.
  void write_part(const std::string& bytes) const {
    AsUser as(*user_);
    std::ofstream(part_path()) << bytes;
    fs::permissions(part_path(), fs::perms(0600));
  }

  shell_testing::LoopbackSource source_;
  const std::string job_ = request_id(3);
};

TEST_F(ShellDownloads, PolicyOrigins) {
  const std::string origin = "https://localhost";
  std::vector<std::string> eight(7, "https://other.example");
  eight.push_back(origin);
  std::vector<std::string> nine = eight;
  nine.push_back("https://third.example");
  auto with = [&](const char* name, Json value) {
    return shell_testing::with_member(shell_testing::download_policy({origin}), name, value);
  };
  struct Case {
    const char* name;
    Json policy;
    bool allows;
    bool on;
  };
  const std::vector<Case> cases = {
      {"one origin", shell_testing::download_policy({origin}), true, true},
      {"eight origins", shell_testing::download_policy(eight), true, true},
      {"nine origins", shell_testing::download_policy(nine), false, false},
      {"no origins", shell_testing::download_policy({}), false, false},
      {"an upper-case host", shell_testing::download_policy({"https://LocalHost"}), false, false},
      {"a port", shell_testing::download_policy({origin, "https://localhost:443"}), true, false},
      {"a trailing slash", shell_testing::download_policy({origin, "https://localhost/"}), true, false},
      {"an entry that is no text", with("allowed_origins", Json::array({origin, 1})), true, false},
      {"another binding", with("binding_id", "bind-2"), false, false},
      {"switched off", with("enabled", false), false, false},
      {"schema 2", with("schema", 2), false, false},
      {"a fifth member", with("extra", true), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_->write(std::string(kPolicyFile), c.policy.dump());
    AsUser as(*user_);
    EXPECT_EQ(outcome(allowed(root(), shell_testing::kBinding, origin)),
              c.allows ? std::make_pair(0, std::string()) : std::make_pair(4, std::string(kNotAllowed)));
    EXPECT_EQ(enabled(root(), shell_testing::kBinding), c.on);
  }
  fs::remove(root() / kPolicyFile);
  AsUser as(*user_);
  EXPECT_EQ(outcome(allowed(root(), shell_testing::kBinding, origin)).first, 4);
  EXPECT_FALSE(enabled(root(), shell_testing::kBinding));
}

TEST_F(ShellDownloads, PreparationProbesTheSource) {
  const std::string content = "the file's bytes\n";
  serve("/file.bin", {content});
  const std::string given = "https://LocalHost:443/file.bin?v=1";
  const std::string digest = zorvik::sha256_hex(content);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto record = prepare_as_user({{"url", given}, {"path", destination("file.bin")}, {"expected_sha256", upper}});
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(*record, (Json{{"etag", "\"v1\""},
                           {"expected_sha256", digest},
                           {"host", "localhost"},
                           {"origin", "https://localhost"},
                           {"path", destination("file.bin")},
                           {"total_bytes", content.size()},
                           {"url", given}}));
  // One HEAD request, with the URL's own path and query.
  const auto seen = source_.server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/file.bin?v=1");
  // Nothing was written.
  EXPECT_FALSE(fs::exists(approved() / "file.bin"));
  EXPECT_TRUE(fs::is_empty(root() / "nodes/lumbra-shell/jobs"));
}

TEST_F(ShellDownloads, PreparationRefusals) {
  serve("/moved", {"x", "\"v1\"", {}, 301, {{"Location", "https://localhost/elsewhere"}}});
  serve("/weak", {"x", "W/\"v1\""});
  serve("/empty", {""});
  serve("/error", {"x", "\"v1\"", {}, 500});
  place("exists.bin", "mine");
  const std::string redirect = "Download source must return HTTP 200 directly; redirects are not followed.";
  struct Case {
    const char* name;
    std::string url;
    std::string path;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a redirect", url("/moved"), destination("a"), 2, redirect},
      {"a weak ETag", url("/weak"), destination("a"), 2, kStrong},
      {"no length", url("/empty"), destination("a"), 2, kLength},
      {"an error status", url("/error"), destination("a"), 2, "Download metadata could not be verified."},
      {"nothing there", url("/missing"), destination("a"), 2, "Download metadata could not be verified."},
      {"plain HTTP", "http://localhost/x", destination("a"), 2, "Downloads require HTTPS."},
      {"another port", "https://localhost:8443/x", destination("a"), 2, kHostRule},
      {"an origin not allowed", "https://example.com/x", destination("a"), 4, kNotAllowed},
      {"a destination that exists", url("/weak"), destination("exists.bin"), 2,
       "DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not overwrite existing files."},
      {"a destination outside", url("/weak"), "/srv/x", 4, "Download destination is outside the enabled write scope."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare_as_user({{"url", c.url}, {"path", c.path}, {"expected_sha256", std::string(64, 'a')}});
    EXPECT_EQ(outcome(got), std::make_pair(c.code, c.message));
  }
  // A reserved address is refused before anything is asked of it.
  install_->write(std::string(kPolicyFile), shell_testing::download_policy({"https://203.0.113.5"}).dump());
  auto reserved = prepare_as_user(
      {{"url", "https://203.0.113.5/x"}, {"path", destination("a")}, {"expected_sha256", std::string(64, 'a')}});
  EXPECT_EQ(outcome(reserved), std::make_pair(4, std::string(kRefused)));
  EXPECT_EQ(read_file(approved() / "exists.bin"), "mine");
  EXPECT_FALSE(fs::exists(approved() / "a"));
}

TEST_F(ShellDownloads, TransferResumeAndCompletion) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += fmt::format("line {}\n", i);
  serve("/big.bin", {content});
  auto record = prepare_as_user(
      {{"url", url("/big.bin")}, {"path", destination("big.bin")}, {"expected_sha256", zorvik::sha256_hex(content)}});
  ASSERT_TRUE(record) << record.error().message;

  // Half of it arrived before the job was cancelled; the rest is asked for
  // from there, on condition that the source still carries the same ETag.
  const std::size_t half = content.size() / 2;
  write_part(content.substr(0, half));
  {
    AsUser as(*user_);
    EXPECT_EQ(progress(root(), job_, manifest(*record)),
              (Json{{"bytes_received", half}, {"path", destination("big.bin")}, {"total_bytes", content.size()}}));
    EXPECT_EQ(progress(root(), job_, Json{{"download", nullptr}}), Json(nullptr));
  }
  source_.server().clear_requests();
  ASSERT_TRUE(transfer(*record));
  EXPECT_EQ(read_file(approved() / "big.bin"), content);
  struct stat st {};
  ASSERT_EQ(::stat(destination("big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, user_->uid);
  EXPECT_EQ(read_file(part_path()), content);

  const auto seen = source_.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("If-Match"), "\"v1\"");
  EXPECT_EQ(seen[1].header("Range"), fmt::format("bytes={}-", half));

  // A partial file that does not fit is refused before any transfer.
  fs::remove(destination("big.bin"));
  fs::resize_file(part_path(), content.size() + 1);
  AsUser as(*user_);
  EXPECT_EQ(outcome(command(root(), job_, manifest(*record))),
            std::make_pair(4, std::string("Download staging does not meet its owner/size limits.")));
  fs::resize_file(part_path(), 1);
  fs::permissions(part_path(), fs::perms(0644));
  EXPECT_EQ(outcome(command(root(), job_, manifest(*record))),
            std::make_pair(4, std::string("Download staging does not meet its owner/size limits.")));
}

TEST_F(ShellDownloads, ChangedSourcesAndFailedChecksLeaveTheDestinationAlone) {
  const std::string content = "version one\n";
  serve("/f", {content});
  auto record = prepare_as_user(
      {{"url", url("/f")}, {"path", destination("f")}, {"expected_sha256", zorvik::sha256_hex(content)}});
  ASSERT_TRUE(record) << record.error().message;
  write_part("vers");

  // Another ETag, or another length, at the new probe.
  serve("/f", {content, "\"v2\""});
  EXPECT_EQ(outcome(transfer(*record)), std::make_pair(2, std::string(kChanged)));
  serve("/f", {content + "!"});
  EXPECT_EQ(outcome(transfer(*record)), std::make_pair(2, std::string(kChanged)));
  EXPECT_EQ(read_file(part_path()), "vers");

  // The source changes between the probe and the transfer: the transfer
  // is refused by the server and curl fails.
  serve("/f", {content, "\"v1\"", "\"v2\""});
  EXPECT_EQ(outcome(transfer(*record)).first, 99);
  EXPECT_EQ(read_file(part_path()), "vers");

  // The bytes arrive but are not those promised.
  serve("/f", {content});
  Json wrong = *record;
  wrong["expected_sha256"] = zorvik::sha256_hex("something else");
  EXPECT_EQ(outcome(transfer(wrong)),
            std::make_pair(2, std::string("DOWNLOAD_CHECKSUM_MISMATCH: destination unchanged.")));
  EXPECT_EQ(read_file(part_path()), content);
  EXPECT_FALSE(fs::exists(approved() / "f"));

  // A partial file that is already whole (here one whose check failed) is
  // fetched again from the start: a range from its end would be refused.
  {
    AsUser as(*user_);
    std::ofstream(part_path(), std::ios::trunc) << std::string(content.size(), 'x');
  }
  source_.server().clear_requests();
  ASSERT_TRUE(transfer(*record));
  EXPECT_EQ(read_file(approved() / "f"), content);
  EXPECT_EQ(read_file(part_path()), content);
  ASSERT_EQ(source_.server().requests().size(), 2u);
  EXPECT_FALSE(source_.server().requests()[1].header("Range").has_value());
  fs::remove(approved() / "f");
  {
    AsUser as(*user_);
    std::ofstream(part_path(), std::ios::app) << "extra";
    EXPECT_EQ(
        outcome(finish(root(), job_, manifest(*record))),
        std::make_pair(2, std::string("DOWNLOAD_LENGTH_MISMATCH: partial bytes retained; destination unchanged.")));
  }
  EXPECT_FALSE(fs::exists(approved() / "f"));

  // The destination appears while the transfer runs.
  fs::resize_file(part_path(), 0);
  EXPECT_EQ(outcome(transfer(*record, [&] { place("f", "someone else's"); })),
            std::make_pair(2, std::string("DOWNLOAD_DESTINATION_EXISTS: choose a new filename; downloads do not "
                                          "overwrite existing files.")));
  EXPECT_EQ(read_file(approved() / "f"), "someone else's");
  EXPECT_EQ(read_file(part_path()), content);

  // The partial file goes with the job.
  cleanup(root(), job_);
  EXPECT_FALSE(fs::exists(part_path()));
  cleanup(root(), job_);
}

}  // namespace
}  // namespace lumbra_shell::downloads
