#include "install/node_listing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/sqlite.hpp"
#include "install/agent_version.hpp"
#include "protocol/json_line.hpp"
#include "protocol/json_text.hpp"
#include "session/environment.hpp"
#include "support/agent_environment.hpp"
#include "support/version.hpp"

namespace zorvik::lumbra {

using nlohmann::json;

namespace {

constexpr double kListingTimeout = 5.0;
constexpr std::size_t kMaxListingBytes = 262144;
constexpr std::size_t kMaxEntries = 256;
constexpr const char* kQuery = "SELECT domain, version, health, enabled FROM nodes ORDER BY domain LIMIT 256";

const std::string* text(const json& object, const char* name) {
  const json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool arrayOfObjects(const json* value) {
  if (!value || !value->is_array()) return false;
  for (const auto& element : *value)
    if (!element.is_object()) return false;
  return true;
}

std::optional<NodeListing> parseListing(const std::string& output) {
  json body;
  try {
    body = readJson(output);
  } catch (const JsonTextError&) {
    return std::nullopt;
  }
  if (!body.is_object() || jsonExactInt(member(body, "schema")) != 1) return std::nullopt;
  const json* nodes = member(body, "nodes");
  const json* bundled = member(body, "bundled");
  if (!arrayOfObjects(nodes) || !arrayOfObjects(bundled)) return std::nullopt;
  NodeListing listing;
  for (std::size_t i = 0; i < nodes->size() && i < kMaxEntries; ++i) {
    const json& node = (*nodes)[i];
    const auto* domain = text(node, "domain");
    const auto* version = text(node, "version");
    const auto* health = text(node, "health");
    const json* enabled = member(node, "enabled");
    if (!domain || !version || !health || !isBool(enabled)) continue;
    listing.nodes[*domain] = {*version, *health, enabled->get<bool>()};
  }
  for (std::size_t i = 0; i < bundled->size() && i < kMaxEntries; ++i) {
    const json& entry = (*bundled)[i];
    const auto* domain = text(entry, "domain");
    const auto* state = text(entry, "state");
    if (!domain || !state) continue;
    auto& recorded = listing.bundled[*domain];
    if (recorded != "installed") recorded = *state;
    const auto* detail = text(entry, "detail");
    if (*state == "rejected" && detail) listing.rejected[*domain] = *detail;
  }
  return listing;
}

const LumbraVersion& filesScopesSince() {
  static const LumbraVersion version = *LumbraVersion::parse("1.1.0");
  return version;
}
const LumbraVersion& terminalReadsScopesSince() {
  static const LumbraVersion version = *LumbraVersion::parse("1.2.0");
  return version;
}

bool atLeast(const NodeListing::Node& node, const LumbraVersion& floor) {
  const auto version = LumbraVersion::parse(node.version);
  return version && !(*version < floor);
}

}  // namespace

std::optional<NodeListing> nodeListing(const LumbraEnvironment& env, const std::string& binary,
                                       const std::optional<std::string>& root) {
  const auto scratch = makeVersionScratch();
  if (!scratch) return std::nullopt;
  std::optional<NodeListing> listing;
  try {
    const auto environment = isolatedAgentEnvironment(*scratch, env.home.string(), env.inheritedEnvironment);
    const auto out =
        env.run(binary, {"nodes", "--json", "--root", root.value_or(*scratch)}, environment, kListingTimeout, *scratch);
    if (!out.timedOut && out.status == 0 && out.stdout.size() <= kMaxListingBytes) listing = parseListing(out.stdout);
  } catch (...) {
    listing.reset();
  }
  removeScratch(*scratch);
  if (!listing && root) return registryListing(*root);
  return listing;
}

std::optional<NodeListing> registryListing(const std::string& root) {
  try {
    const std::string path = root + "/data/registry.db";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    // Read-only but not immutable: the agent keeps writing the file in WAL
    // mode, and an immutable open would read past its latest commits.
    auto db = zorvik::sqlite::Database::open(path, {.read_only = true,
                                                    .create = false,
                                                    .no_mutex = true,
                                                    .busy_timeout = std::chrono::milliseconds(2000),
                                                    .no_follow = true});
    if (!db) return std::nullopt;
    auto statement = db->prepare(kQuery);
    if (!statement) return std::nullopt;
    NodeListing listing;
    while (true) {
      const auto row = statement->step();
      if (!row || !*row) break;
      if (statement->is_null(0) || statement->is_null(1) || statement->is_null(2)) continue;
      const auto domain = statement->column<std::string>(0);
      const auto version = statement->column<std::string>(1);
      const auto health = statement->column<std::string>(2);
      const auto enabled = statement->column<std::int64_t>(3);
      if (!domain || !version || !health || !enabled) continue;
      listing.nodes[*domain] = {*version, *health, *enabled != 0};
    }
    if (listing.nodes.empty()) return std::nullopt;
    return listing;
  } catch (...) {
    return std::nullopt;
  }
}

bool Readiness::filesHasScopes(const std::optional<NodeListing>& listing) {
  if (!listing || listing->nodes.empty()) return false;
  const auto files = listing->nodes.find("lumbra-files");
  if (files == listing->nodes.end() || !atLeast(files->second, filesScopesSince())) return false;
  const auto shell = listing->nodes.find("lumbra-shell");
  if (shell != listing->nodes.end()) return atLeast(shell->second, terminalReadsScopesSince());
  const auto carried = listing->bundled.find("lumbra-shell");
  return carried == listing->bundled.end() || carried->second != "waiting_for_trust";
}

}  // namespace zorvik::lumbra
