#pragma once
// Envelopes for the managed-configuration tests, with their digests computed
// over the exact texts, and a sqlite3 command-line runner for stored rows.

#include <filesystem>
#include <optional>
#include <string>

#include "common/digest.hpp"
#include "managed_config/envelope.hpp"
#include "testing/env.hpp"

namespace mc_fixtures {

inline std::string sha256(std::string_view data) {
  return zorvik::sha256_hex(data);
}

// A valid enabled envelope; `profile` and `secrets` are hashed as written.
inline zorvik_core::managed_config::DesiredConfig envelope(std::uint64_t generation,
                                                           std::string profile = R"({"name":"managed"})",
                                                           std::optional<std::string> secrets = std::nullopt) {
  zorvik_core::managed_config::DesiredConfig c;
  c.format_version = 1;
  c.generation = generation;
  c.policy_id = "policy-1";
  c.policy_revision = 4;
  c.assignment_id = "assignment-1";
  c.content_hash = sha256(profile);
  c.profile_json = std::move(profile);
  if (secrets) {
    c.secrets_hash = sha256(*secrets);
    c.secrets_json = std::move(secrets);
  }
  return c;
}

// The cloud's withdrawal of managed configuration.
inline zorvik_core::managed_config::DesiredConfig disabled_envelope(std::uint64_t generation) {
  zorvik_core::managed_config::DesiredConfig c;
  c.format_version = 1;
  c.generation = generation;
  c.profile_json = "{}";
  c.content_hash = sha256("{}");
  c.disabled = true;
  return c;
}

// A report without details or code, exactly as the controller writes it.
inline std::string report_line(std::uint64_t gen, const std::string& hash, const std::string& state,
                               const std::string& error = "", const std::string& mode = "waiting") {
  return R"({"format_version":1,"generation":)" + std::to_string(gen) + R"(,"content_hash":")" + hash +
         R"(","state":")" + state + R"(","error":")" + error + R"(","details":[],"configuration_mode":")" + mode +
         R"("})";
}

// Runs SQL on a database file with the sqlite3 tool; returns its output
// (list mode, "|" between columns). Fails the test on a non-zero exit.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  zorvik::testing::RunOptions opts;
  opts.args = {"/usr/bin/sqlite3", db.string(), sql};
  auto r = zorvik::testing::run_process(opts);
  if (r.status != 0) throw std::runtime_error("sqlite3 failed: " + r.err);
  return r.out;
}

}  // namespace mc_fixtures
