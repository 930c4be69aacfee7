#include "install/node_listing.hpp"

#include "install/agent_version.hpp"
#include "platform/registry_listing.hpp"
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
  namespace listing = zorvik_core::platform::registry_listing;
  using C = listing::NodeColumn;
  try {
    auto db = listing::open_for_listing(listing::registry_path(root), {.owned_file_only = true});
    if (!db || !*db) return std::nullopt;
    NodeListing nodes;
    std::size_t rows = 0;
    // A row the helper cannot read is skipped; a failed step ends the
    // listing with what was read before it.
    (void)listing::for_each_node(**db, [&](const listing::NodeRow& row) -> zorvik::Result<bool> {
      const auto domain = row.text(C::domain);
      const auto version = row.text(C::version);
      const auto health = row.text(C::health);
      const auto enabled = row.integer(C::enabled);
      if (domain && version && health && enabled)
        nodes.nodes[std::string(*domain)] = {std::string(*version), std::string(*health), *enabled != 0};
      return ++rows < kMaxEntries;
    });
    if (nodes.nodes.empty()) return std::nullopt;
    return nodes;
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
