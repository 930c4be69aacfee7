#pragma once
// A home folder that belongs to the test user, the install root under it,
// and code run as that user (the layout refuses root) whose outcome comes
// back as text: "ok…" or "CODE|message|retryable|unknownOutcome".

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "install/install_layout.hpp"
#include "install/install_state.hpp"
#include "session/build_settings.hpp"
#include "session/environment.hpp"
#include "substitute_environment.hpp"
#include "support/failure.hpp"
#include "support/files.hpp"
#include "testing/as_user.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"

namespace zorvik::lumbra::testing {

namespace fs = std::filesystem;

inline std::string failureText(const LumbraFailure& f) {
  return f.code + "|" + f.message + "|" + (f.retryable ? "retryable" : "final") + "|" +
         (f.unknownOutcome ? "unknown" : "known");
}

// Runs `fn` as the test user; a thrown LumbraFailure becomes its text, any
// other exception "EXCEPTION|" and its text.
inline std::string asTestUser(const std::function<std::string()>& fn) {
  auto out = zorvik::testing::run_as_test_user([&]() -> std::string {
    try {
      return fn();
    } catch (const LumbraFailure& f) {
      return failureText(f);
    } catch (const std::exception& e) {
      return std::string("EXCEPTION|") + e.what();
    }
  });
  if (!out) throw std::runtime_error("the test user is not available");
  return *out;
}

// One run of a helper program as the test user.
struct HelperRun {
  int status = -1;
  std::string out;
  std::string err;
  // The last line as JSON (null when there is none).
  nlohmann::json last() const {
    auto end = out.find_last_not_of('\n');
    if (end == std::string::npos) return nullptr;
    auto start = out.rfind('\n', end);
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
  }
  // The failed run's error line as "CODE|message|retryable-or-final", or
  // "no error: " and the output.
  std::string failure() const {
    EXPECT_EQ(status, 1) << out;
    const nlohmann::json line = last();
    if (!line.is_object() || line.value("event", "") != "error") return "no error: " + out;
    return line["code"].get<std::string>() + "|" + line["message"].get<std::string>() + "|" +
           (line["retryable"].get<bool>() ? "retryable" : "final");
  }
};

// Runs `program` as the test user with `home`, `request` on standard input,
// a plain PATH and `environment` added.
inline HelperRun runHelper(const fs::path& program, const std::string& command, const std::string& request,
                           const fs::path& home, const std::map<std::string, std::string>& environment = {}) {
  zorvik::testing::RunOptions opts;
  opts.args = {program.string(), command, "--json"};
  opts.clear_env = true;
  for (const auto& [name, value] : environment) opts.env[name] = value;
  opts.env["HOME"] = home.string();
  opts.env["PATH"] = "/usr/bin:/bin";
  opts.stdin_data = request;
  opts.cwd = home;
  opts.run_as_user = "zorvik-test";
  opts.run_in_place = true;
  const auto r = zorvik::testing::run_process(opts);
  return HelperRun{r.status, r.out, r.err};
}

// The status event a helper run ended with, the run's success checked.
inline nlohmann::json statusOf(const HelperRun& run) {
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json line = run.last();
  EXPECT_EQ(line.value("event", ""), "status") << run.out;
  return line;
}

// The error a helper run ended with, as "CODE|message|retryable" (or
// "|final"), the run's failure checked.
inline std::string failureOf(const HelperRun& run) {
  EXPECT_EQ(run.status, 1) << run.out;
  const nlohmann::json line = run.last();
  if (!line.is_object() || line.value("event", "") != "error") return "no error: " + run.out;
  return line["code"].get<std::string>() + "|" + line["message"].get<std::string>() + "|" +
         (line["retryable"].get<bool>() ? "retryable" : "final");
}

// The app archive a release feed names for `body` at `version`, served
// from the release host.
inline ReleaseArtifact appArchiveArtifact(const std::string& version, const std::string& body) {
  ReleaseArtifact artifact;
  artifact.component = "zorvik-lumbra-app";
  artifact.version = version;
  artifact.url =
      "https://" + std::string(build::releaseHost()) + "/releases/" + version + "/macos-arm64/ZorvikLumbra.zip";
  artifact.sha256 = sha256Hex(body);
  artifact.size = static_cast<std::int64_t>(body.size());
  artifact.arch = "arm64";
  artifact.minHelperVersion = "0.2.0";
  return artifact;
}

// An HTTPS server on port 443 of loopback playing the release hosts, its CA
// copied to `ca` where the test user can read it.
inline std::unique_ptr<zorvik::testing::HttpsServer> releaseServer(const fs::path& ca) {
  auto started = zorvik::testing::HttpsServer::start({.port = 443});
  if (!started) throw std::runtime_error("HTTPS server: " + started.error().render());
  fs::copy_file((*started)->ca_cert_path(), ca);
  fs::permissions(ca, fs::perms(0644));
  return std::move(*started);
}

inline void chownTo(const fs::path& path, const char* user) {
  struct passwd* pw = ::getpwnam(user);
  if (!pw || ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + path.string());
}

// Every path under `dir` (links not followed) with its kind, mode, owner and
// content (the SHA-256 of a file over 1 MiB, such as an agent executable).
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  auto describe = [&](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode))
      text += " " + (st.st_size > 1048576 ? "sha256 " + sha256File(p) : zorvik::testing::read_all(p));
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(p).string();
    out[fs::relative(p, dir.parent_path()).string()] = text;
  };
  describe(dir);
  if (fs::is_directory(fs::symlink_status(dir)))
    for (const auto& e : fs::recursive_directory_iterator(dir)) describe(e.path());
  return out;
}

class InstallFixture : public ::testing::Test {
 public:
  void SetUp() override {
    if (!zorvik::testing::test_user_available()) GTEST_SKIP() << "needs root and the zorvik-test user";
    fs::permissions(dir_.path(), fs::perms(0755));
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / "Library" / "Application Support");
    for (const auto& p : {home_, home_ / "Library", home_ / "Library" / "Application Support"}) {
      fs::permissions(p, fs::perms(0700));
      chownTo(p, "zorvik-test");
    }
    root_ = home_ / std::string(kInstallRootPath);
  }

  // The test user's view of the world: its home, its ids; every wait recorded.
  LumbraEnvironment environment(std::vector<double>* waits = nullptr) const {
    auto env = substituteEnvironment(nullptr, nullptr);
    env.home = home_;
    env.identity = {static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid())};
    env.sleep = [waits](double s) {
      if (waits) waits->push_back(s);
    };
    return env;
  }

  // Opens the layout as the test user and runs `then` on it.
  std::string withLayout(bool create, const std::function<std::string(InstallLayout&)>& then) const {
    return asTestUser([&] {
      auto layout = InstallLayout::open(root_, environment(), create);
      return then(*layout);
    });
  }

  // An installed root, made by the helper itself.
  void install() const {
    ASSERT_EQ(withLayout(true, [](InstallLayout&) { return std::string("ok"); }), "ok");
  }

  // The install state written and read back as the test user; the reader
  // runs in a child process, so the state comes back as its text.
  void writeState(const InstallState& state) const {
    ASSERT_EQ(withLayout(false,
                         [&](InstallLayout& layout) {
                           layout.writeState(state);
                           return std::string("ok");
                         }),
              "ok");
  }
  InstallState readState() const {
    return decodeState(withLayout(false, [](InstallLayout& layout) { return encodeState(layout.readState()); }));
  }

  // A file written as root and handed to the test user.
  void put(const fs::path& path, const std::string& data, fs::perms mode = fs::perms(0600)) const {
    std::ofstream(path, std::ios::binary) << data;
    fs::permissions(path, mode);
    chownTo(path, "zorvik-test");
  }

  zorvik::testing::TempDir dir_;
  fs::path home_;
  fs::path root_;
};

}  // namespace zorvik::lumbra::testing
