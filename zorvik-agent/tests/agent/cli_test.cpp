// The agent's command line, run as real child processes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "testing/env.hpp"

using namespace zorvik::testing;

namespace {

struct Agent {
  TempDir root;
  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.args = {bin_path("zorvik-agent").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"ZORVIK_ROOT", root.path().string()}, {"ZORVIK_LOG_FILE", std::nullopt}, {"NO_COLOR", "1"}};
    for (auto& [k, v] : env) o.env[k] = v;
    o.cwd = root.path();
    return run_process(o);
  }
  fs::path profile(const std::string& body) { return root.write("profile.yaml", body); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(AgentCommandLine, DispatchTable) {
  Agent a;
  auto profile = a.profile("connection: {}\n").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 1, "", "Error: usage: zorvik-agent version | [--validate] --client <profile.yaml> [--env <path>]\n"},
      {{"--validate"}, 1, "", "Error: usage: zorvik-agent [--validate] --client <profile.yaml> [--env <path>]\n"},
      {{"bogus"}, 1, "", "Error: unknown argument: bogus\n"},
      {{"--client", "missing.yaml", "--version"}, 0, "zorvik-agent 5.0.8 (channel=dev)\n", ""},
      {{"--bogus", "--version"}, 1, "", "Error: unknown argument: --bogus\n"},
      {{"--client"}, 1, "", "Error: usage: zorvik-agent [--validate] --client <profile.yaml> [--env <path>]\n"},
      {{"__managed-child"}, 1, "", "Error: usage: zorvik-agent [--validate] --client <profile.yaml> [--env <path>]\n"},
      {{"__managed-child", "--profile", "x", "--version"}, 0, "zorvik-agent 5.0.8 (channel=dev)\n", ""},
      {{"ai-access"},
       1,
       "",
       "Error: AI_ACCESS_NOT_COMPILED: update the existing Zorvik binary with the ai-access feature; do not install "
       "another agent\n"},
      {{"version"}, 0, "zorvik-agent 5.0.8 (channel=dev)\n", ""},
      {{"version", "--check", "-h"}, 0, "", "usage: zorvik-agent version [--check]\n"},
      {{"version", "extra"}, 1, "", "Error: unknown argument: extra\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& s : c.args) shown += s + " ";
    SCOPED_TRACE(shown);
    auto r = a.run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(AgentCommandLine, SecondClientWinsAndValueMayLookLikeAnOption) {
  Agent a;
  // The first path does not exist; the second does: a load error names the second.
  a.root.write("--odd.yaml", "name: [\n");
  auto r = a.run({"--validate", "--client", "first.yaml", "--client", "--odd.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("decode profile --odd.yaml"), std::string::npos) << r.err;
}

// The agent proper fails to start instead (StartupFailuresAreOneLineAndExit78).
TEST(AgentCommandLine, UnopenableLogFileFailsEveryOtherCommand) {
  Agent a;
  auto bad = (a.root.path() / "missing" / "agent.log").string();
  for (std::vector<std::string> args : {std::vector<std::string>{"version"},
                                        {"--client", "x", "--version"},
                                        {},
                                        {"--validate", "--client", "x"},
                                        {"--client", "x", "--bogus"}}) {
    auto r = a.run(args, {{"ZORVIK_LOG_FILE", bad}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.starts_with("Error: open ZORVIK_LOG_FILE " + bad + "\n\nCaused by:\n    No such file or directory"))
        << r.err;
    EXPECT_FALSE(fs::exists(a.root.path() / "logs" / "startup-error.log"));
  }
}

// Every way the agent proper can fail before it runs ends alike: one line on
// standard error, the same line in startup-error.log, status 78. The profile
// cases end at once: the file is checked when opened, never waited on.
TEST(AgentCommandLine, StartupFailuresAreOneLineAndExit78) {
  Agent a;
  auto profile = a.profile("connection: {}\n").string();
  auto missing_env = (a.root.path() / "absent.env").string();
  auto bad_env = a.root.write("bad.env", "# comment\n\nNOEQUALS\n").string();
  auto bad_log = (a.root.path() / "missing" / "agent.log").string();
  auto fifo = a.root.path() / "profile.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = a.root.write("big.yaml", "connection: {}\n#" + std::string(2 * 1024 * 1024, 'x') + "\n").string();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  } cases[] = {
      {{"--client", profile, "--env", missing_env},
       {},
       "load env file " + missing_env + ": read env file " + missing_env + ": No such file or directory"},
      {{"--client", profile, "--env", bad_env},
       {},
       "load env file " + bad_env + ": " + bad_env + ": line 3: expected KEY=VALUE, got \"NOEQUALS\""},
      {{"--client", profile, "--env", fifo.string()},
       {},
       "load env file " + fifo.string() + ": read env file " + fifo.string() + ": env file is not a regular file"},
      {{"--client", profile, "--env", "/dev/zero"},
       {},
       "load env file /dev/zero: read env file /dev/zero: env file is not a regular file"},
      {{"--client", profile, "--env", big},
       {},
       "load env file " + big + ": read env file " + big + ": env file is larger than 1048576 bytes"},
      {{"--client", profile},
       {{"ZORVIK_LOG_FILE", bad_log}},
       "open ZORVIK_LOG_FILE " + bad_log + ": No such file or directory"},
      {{"__managed-child", "--client", profile},
       {{"ZORVIK_LOG_FILE", bad_log}},
       "open ZORVIK_LOG_FILE " + bad_log + ": No such file or directory"},
      {{"--client", "/dev/zero"}, {}, "read profile /dev/zero: profile is not a regular file"},
      {{"--client", fifo.string()}, {}, "read profile " + fifo.string() + ": profile is not a regular file"},
      {{"--client", big}, {}, "read profile " + big + ": profile is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    fs::remove_all(a.root.path() / "logs");
    auto r = a.run(c.args, c.env);
    EXPECT_EQ(r.status, 78) << r.err;
    const std::string line = "zorvik-agent failed to start: " + c.error;
    EXPECT_TRUE(r.err.ends_with(" " + line + "\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::string log = read(a.root.path() / "logs" / "startup-error.log");
    EXPECT_TRUE(log.starts_with("[") && log.ends_with("Z] " + line + "\n")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST(AgentCommandLine, StartupFailureWritesOneLineAndExits78) {
  Agent a;
  auto r = a.run({"--client", "nope.yaml"});
  EXPECT_EQ(r.status, 78) << r.err;
  std::string log = read(a.root.path() / "logs" / "startup-error.log");
  std::regex line(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z\] zorvik-agent failed to start: read profile nope\.yaml: No such file or directory\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST(AgentCommandLine, RestartTokenIsConsumedAtStart) {
  Agent a;
  auto token = a.root.write("config/managed-config.restart", "1");
  auto r = a.run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(token));
  // Without a token nothing is created.
  a.run({"version"});
  EXPECT_FALSE(fs::exists(token));
}

TEST(AgentCommandLine, LogFileGetsLinesWithoutColour) {
  Agent a;
  auto logf = a.root.path() / "agent.log";
  auto r = a.run({"--client", "nope.yaml"}, {{"ZORVIK_LOG_FILE", logf.string()}, {"NO_COLOR", ""}});
  EXPECT_EQ(r.status, 78);
  std::string file = read(logf);
  EXPECT_NE(file.find("zorvik-agent failed to start: read profile nope.yaml"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // NO_COLOR set but empty keeps colour on standard error.
  EXPECT_NE(r.err.find('\x1b'), std::string::npos);
  auto plain = a.run({"--client", "nope.yaml"}, {{"NO_COLOR", "yes"}});
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
}

// A validation reports its findings on standard error alone.
TEST(AgentCommandLine, ValidationEnvFileErrorIsStatusOne) {
  Agent a;
  auto env = a.root.write("bad.env", "# comment\n\nNOEQUALS\n");
  auto profile = a.profile("connection: {}\n");
  auto r = a.run({"--validate", "--client", profile.string(), "--env", env.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(a.root.path() / "logs" / "startup-error.log"));
  EXPECT_EQ(r.err, "Error: load env file " + env.string() + "\n\nCaused by:\n    " + env.string() +
                       ": line 3: expected KEY=VALUE, got \"NOEQUALS\"\n");
}

TEST(AgentCommandLine, LayoutMigrationRunsOnceAtStart) {
  Agent a;
  auto profile = a.profile("connection: {}\n");
  a.root.write("var/data/ota/state.db", "legacy");
  auto r = a.run({"--client", profile.string()});
  EXPECT_EQ(r.status, 78);
  EXPECT_EQ(read(a.root.path() / "data" / "state.db"), "legacy");
  EXPECT_TRUE(fs::exists(a.root.path() / ".layout_v2"));
  a.root.write("var/data/ota/state.db", "second");
  a.run({"--client", profile.string()});
  EXPECT_EQ(read(a.root.path() / "data" / "state.db"), "legacy");
}

TEST(AgentCommandLine, VersionCheckReportsFromFreshCache) {
  Agent a;
  auto cache = [&](const std::string& version, const std::string& notes) {
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    a.root.write("cache/zorvik/update-check.json",
                 "{\"checked_at\":" + std::to_string(now) + ",\"channel\":\"dev\",\"latest_version\":\"" + version +
                     "\",\"release_notes_url\":\"" + notes + "\",\"manifest\":{\"version\":\"" + version +
                     "\",\"release_notes_url\":\"" + notes + "\"}}");
  };
  std::map<std::string, std::optional<std::string>> env{{"XDG_CACHE_HOME", (a.root.path() / "cache").string()}};
  cache("5.0.9", "https://example.test/notes");
  auto newer = a.run({"version", "--check"}, env);
  EXPECT_EQ(newer.status, 0) << newer.err;
  EXPECT_EQ(newer.out,
            "zorvik-agent 5.0.8 (channel=dev)\nLatest:  5.0.9\nUpdate available.\nRelease notes: "
            "https://example.test/notes\nAgent self-update is delivered via OTA plan (agent_update step).\n");
  cache("5.0.8", "");
  auto same = a.run({"version", "--check", "--check"}, env);
  EXPECT_EQ(same.out, "zorvik-agent 5.0.8 (channel=dev)\nLatest:  5.0.8\nUp to date.\n");
}

TEST(AgentCommandLine, ValidateReportsWarningsAndErrors) {
  Agent a;
  auto clean = a.run({"--validate", "--client", a.profile("connection: {device_id: d}\n").string()});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "✓ config valid — no issues found\n");

  auto warned = a.run({"--validate", "--client", a.profile("connection: {}\nota: {}\nservcie-runtime: {}\n").string()});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.err,
            "WARN: `ota` section is ignored — OTA settings are no longer configurable. Remove it.\n"
            "WARN: config section \"servcie-runtime\" has no matching loaded module (typo or stale config?)\n");
  EXPECT_EQ(warned.out, "⚠ config valid with 2 warning(s)\n");

  auto unset = a.run({"--validate", "--client",
                      a.profile("connection: {}\nsecurity: {signed_control: {key_env: ZT_NO_SUCH_KEY}}\n").string()},
                     {{"ZT_NO_SUCH_KEY", std::nullopt}});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "ERROR: security: security.signed_control.key_env \"ZT_NO_SUCH_KEY\" is not set\n");
}

// Every section a module decodes at start fails the check on its own line,
// and a failing module's section is not taken for a typo beside its error.
TEST(AgentCommandLine, ValidateRefusesEachBadSectionOnce) {
  Agent a;
  struct Case {
    const char* section;
    const char* error;
  } cases[] = {
      {"rtc:\n  streaming:\n    auto_publish: \"yes please\"\n",
       "decode profile section rtc: field streaming.auto_publish: invalid type: string \"yes please\", expected a "
       "boolean at line 1 column 1"},
      {"rtc: [1]\n",
       "decode profile section rtc: invalid type: sequence, expected struct RtcConfig at line 1 column 1"},
      {"rtc:\n  livekit_url: [wss://a.test]\n",
       "decode profile section rtc: field livekit_url: invalid type: sequence, expected a string at line 1 column 1"},
      {"service-runtime:\n  service_name: [a]\n",
       "decode profile section service-runtime: field service_name: invalid type: sequence, expected a string at "
       "line 1 column 1"},
      {"sqlite-replication:\n  flush_interval: 5\n",
       "module \"sqlite-replication\" failed to build: decode profile section sqlite-replication: field "
       "flush_interval: time unit needed, for example 1sec or 1ms at line 1 column 1"},
      {"sqlite-replication:\n  source_db_path: /s/a.db\n  flush_interval: 500us\n",
       "module \"sqlite-replication\" failed to build: sqlite flush_interval 500µs of __legacy_0 is below the "
       "minimum of 10ms"},
      {"sqlite-replication:\n  source_db_path: /s/a.db\n  extra_sources: [{source_db_path: /s/a.db}]\n",
       "module \"sqlite-replication\" failed to build: duplicate sqlite source path \"/s/a.db\""},
      {"inventory: {push_interval: []}\n", "inventory: decode profile section inventory"},
      {"security: {max_payload_bytes: lots}\n", "security: decode profile section security"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto r = a.run({"--validate", "--client", a.profile(std::string("connection: {}\n") + c.section).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ERROR: ") + c.error + "\n");
  }
}
