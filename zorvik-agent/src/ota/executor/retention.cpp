#include "ota/executor/retention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/state/provides_glob.hpp"
#include "security/control_message.hpp"

namespace zorvik_agent::ota::executor::provides {

using zorvik::Error;
using zorvik::JsonNode;
using zorvik::Result;
using zorvik::Status;

Result<RetentionSetWire> RetentionSetWire::read(const JsonNode& node) {
  auto r =
      ZV_TRY(zorvik::JsonRecord::open(node, {"retention_rev", "keep_per_provides", "computed_at"}, "RetentionSetWire"));
  RetentionSetWire w;
  w.retention_rev = ZV_TRY(r.required(0, zorvik::json_string));
  w.keep_per_provides = ZV_TRY(r.required(1, zorvik::json_i32));
  w.computed_at = ZV_TRY(r.required(2, zorvik::json_string));
  return w;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  return state::glob_matches(pattern, text);
}

std::vector<std::string> component_artifact_digests(const manifest::Component& component) {
  std::vector<std::string> out;
  auto take = [&](const manifest::ArtifactBlock& block) {
    std::string digest = block.sha256;
    std::ranges::transform(digest, digest.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (std::ranges::find(out, digest) == out.end()) out.push_back(std::move(digest));
  };
  for (const auto& step : component.steps) {
    if (step.primitive == "place_file" && step.place_file) continue;
    if (step.artifact) take(*step.artifact);
    if (step.artifacts) std::ranges::for_each(*step.artifacts, take);
    if (step.rollback && step.rollback->artifact) take(*step.rollback->artifact);
  }
  return out;
}

namespace {

// Whether an incoming set replaces the stored one: always when none is
// stored; never for the same revision; otherwise when its computed_at is
// later, or when either computed_at does not parse.
bool replaces(const std::optional<state::RetentionSetMeta>& stored, const RetentionSetWire& incoming) {
  if (!stored) return true;
  if (stored->retention_rev == incoming.retention_rev) return false;
  auto was = zorvik::parse_rfc3339(stored->computed_at);
  auto is = zorvik::parse_rfc3339(incoming.computed_at);
  return !was || !is || *is > *was;
}

state::RetentionSetMeta meta_of(const RetentionSetWire& w) {
  return {w.retention_rev, w.computed_at, w.keep_per_provides};
}

// The device topic "$vantrel/devices/<id>/ota-retention/<leaf>".
std::string retention_topic(std::string_view device_id, std::string_view leaf) {
  return fmt::format("$vantrel/devices/{}/ota-retention/{}", zorvik::trim(device_id), leaf);
}

// Deletes one retained artefact: its staged file (errors ignored), its rows
// and the superseded inventory row of its provides version.
Status collect(state::OtaStateStore& store, const state::RetainedArtifactRow& row) {
  if (auto staged = ZV_TRY(store.get_staged_artifact(row.sha256)); staged) {
    std::error_code ec;
    if (std::filesystem::exists(staged->path, ec)) std::filesystem::remove(staged->path, ec);
  }
  ZV_TRY(store.delete_retained_artifact(row.sha256));
  return store.delete_superseded_inventory_row(row.provides_name, row.provides_version);
}

}  // namespace

Result<std::vector<std::string>> run_gc(state::OtaStateStore& store) {
  auto meta = ZV_TRY(store.load_retention_meta());
  if (!meta) return std::vector<std::string>();
  const std::size_t keep = static_cast<std::size_t>(std::max(meta->keep_per_provides, 1));
  auto refcounts = ZV_TRY(store.provides_dependency_refcount_versioned());

  std::map<std::string, std::vector<state::RetainedArtifactRow>> groups;
  for (auto& row : ZV_TRY(store.list_retained_artifacts())) groups[row.provides_name].push_back(std::move(row));

  std::vector<std::string> deleted;
  for (auto& [name, rows] : groups) {
    std::ranges::stable_sort(rows, std::ranges::greater{}, &state::RetainedArtifactRow::installed_at);
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto& row = rows[j];
      // Every row takes a position, kept or not: the first `keep` stay whatever they are.
      if (row.pin) continue;
      if (ZV_TRY(store.is_staged_digest_gc_protected(row.sha256))) continue;
      if (auto it = refcounts.find({row.provides_name, row.provides_version}); it != refcounts.end() && it->second)
        continue;
      if (j < keep) continue;
      if (auto done = collect(store, row); !done) return std::unexpected(std::move(done.error()));
      deleted.push_back(row.sha256);
    }
  }
  return deleted;
}

Status sync_superseded_inventory_rows(state::OtaStateStore& store, inventory::store::InventoryStore& inventory,
                                      const store::TenantStamp& tenant) {
  const std::string now = zorvik::rfc3339(zorvik::now());
  for (const auto& r : ZV_TRY(store.list_retained_artifacts())) {
    if (!r.superseded) continue;
    inventory::store::InventoryRow row;
    row.kind = "ota_component";
    row.source = "zorvik";
    row.name = r.provides_name;
    row.version = r.provides_version;
    row.installed_at = r.installed_at;
    row.collected_at = now;
    row.tenant = tenant;
    row.superseded = true;
    ZV_TRY(inventory.upsert_inventory_row(row));
  }
  return {};
}

Result<bool> apply_enumerate_retention_block(state::OtaStateStore& store, const JsonNode& message) {
  if (message.kind != JsonNode::Kind::Object) return false;
  const JsonNode* block = nullptr;
  for (const auto& m : message.members) {
    if (m.name == "retention") block = &m.value;  // a repeated member: the later one, as JSON readers take it
  }
  if (!block) return false;
  auto wire = ZV_TRY(RetentionSetWire::read(*block));
  if (wire.keep_per_provides < 1) return false;
  if (!replaces(ZV_TRY(store.load_retention_meta()), wire)) return false;
  ZV_TRY(store.replace_retention_set(meta_of(wire)));
  return true;
}

// ---- the control ---------------------------------------------------------

struct RetentionSetHandler::Shared {
  std::string device_id;
  zorvik_core::security::SecurityPolicy policy;
  std::shared_ptr<state::OtaStateStore> store;

  // Stores and acknowledges a newer set. Its errors are dropped by the
  // caller: a refused set leaves no trace and gets no answer.
  Status on_set(std::string_view payload) const {
    auto message = zorvik_core::security::parse_control_message(policy, payload);
    if (!message)
      return std::unexpected(std::move(message.error()).context("parse ota-retention set control envelope"));
    auto wire = [&]() -> Result<RetentionSetWire> {
      if (!message->data) return zorvik::fail("control message has no data");
      auto node = ZV_TRY(zorvik::json_node_from(*message->data));
      return RetentionSetWire::read(node);
    }();
    if (!wire) return std::unexpected(std::move(wire.error()).context("decode ota-retention set body"));
    if (wire->keep_per_provides < 1) return zorvik::fail("keep_per_provides must be >= 1");

    if (!replaces(ZV_TRY(store->load_retention_meta()), *wire)) return {};
    ZV_TRY(store->replace_retention_set(meta_of(*wire)));

    zorvik::JsonWriter ack;
    ack.begin_object().member("retention_rev", wire->retention_rev).end_object();
    ZV_TRY(store->outbox()->outbox_insert(retention_topic(device_id, "ack"), ack.text(), store->tenant_stamp(device_id),
                                          std::nullopt, false));
    return {};
  }
};

RetentionSetHandler::RetentionSetHandler(std::string device_id, zorvik_core::security::SecurityPolicy policy,
                                         std::shared_ptr<state::OtaStateStore> store,
                                         std::shared_ptr<zorvik_core::transport::Transport> transport)
    : shared_(std::make_shared<Shared>(Shared{std::move(device_id), std::move(policy), std::move(store)})),
      transport_(std::move(transport)) {}

std::string RetentionSetHandler::set_topic() const {
  return retention_topic(shared_->device_id, "set");
}

std::string RetentionSetHandler::ack_topic() const {
  return retention_topic(shared_->device_id, "ack");
}

Status RetentionSetHandler::start() {
  // The subscription holds the shared part, not the transport.
  return transport_->subscribe(
      set_topic(), zorvik_core::transport::make_message_handler(
                       [s = shared_](std::string_view, std::string_view payload) { (void)s->on_set(payload); }));
}

}  // namespace zorvik_agent::ota::executor::provides
