#include "ota/self_update/legacy_state.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <utility>

namespace zorvik_agent::ota::self_update::install {

using zorvik::JsonNode;
using zorvik::JsonWriter;
using zorvik::Result;

namespace {

constexpr std::array<std::pair<UpdateState, std::string_view>, 6> kStateNames{{
    {UpdateState::idle, "idle"},
    {UpdateState::downloading, "downloading"},
    {UpdateState::verifying, "verifying"},
    {UpdateState::installing, "installing"},
    {UpdateState::waiting_for_commit, "waiting_for_commit"},
    {UpdateState::rolling_back, "rolling_back"},
}};

Result<UpdateState> state_named(std::string_view name, zorvik::JsonPos at) {
  for (const auto& [state, text] : kStateNames)
    if (text == name) return state;
  std::string expected;
  for (const auto& [state, text] : kStateNames)
    fmt::format_to(std::back_inserter(expected), "{}`{}`", expected.empty() ? "" : ", ", text);
  return zorvik::fail(
      fmt::format("unknown variant `{}`, expected one of {}{}", name, expected, zorvik::json_where(at)));
}

Result<zorvik::SystemTime> read_time(const JsonNode& node) {
  auto text = ZV_TRY(zorvik::json_string(node));
  auto t = zorvik::parse_rfc3339(text);
  if (!t) return std::unexpected(std::move(t.error()).context("invalid `started_at`" + zorvik::json_where(node.at)));
  return *t;
}

template <class Record>
std::string compact(const Record& record) {
  JsonWriter w;
  record.write(w);
  return w.take();
}

template <class Record>
Result<Record> parse(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  return Record::read(node);
}

}  // namespace

std::string_view update_state_name(UpdateState state) {
  for (const auto& [s, text] : kStateNames)
    if (s == state) return text;
  return "idle";
}

void write_update_state(JsonWriter& w, UpdateState state) {
  w.string(update_state_name(state));
}

Result<UpdateState> read_update_state(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::String) return state_named(node.text, node.at);
  if (node.kind == JsonNode::Kind::Object) {
    if (node.members.size() != 1)
      return zorvik::fail("expected exactly one variant of enum UpdateState, found " +
                          std::to_string(node.members.size()) + " members" + zorvik::json_where(node.at));
    const auto& variant = node.members.front();
    auto state = ZV_TRY(state_named(variant.name, variant.at));
    if (variant.value.kind != JsonNode::Kind::Null)
      return std::unexpected(zorvik::json_type_error(variant.value, "unit variant"));
    return state;
  }
  return std::unexpected(zorvik::json_type_error(node, "enum UpdateState"));
}

// ---- UpdateProgress -----------------------------------------------------------

void UpdateProgress::write(JsonWriter& w) const {
  w.begin_object().key("state");
  write_update_state(w, state);
  w.member("kind", kind).member("version", version);
  if (!local_path.empty()) w.member("local_path", local_path);
  w.member("started_at", zorvik::rfc3339(started_at)).end_object();
}

std::string UpdateProgress::to_json() const {
  return compact(*this);
}

Result<UpdateProgress> UpdateProgress::read(const JsonNode& node) {
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"state", "kind", "version", "local_path", "started_at"},
                                           "struct UpdateProgress"));
  UpdateProgress p;
  p.state = ZV_TRY(r.required(0, read_update_state));
  p.kind = ZV_TRY(r.required(1, zorvik::json_string));
  p.version = ZV_TRY(r.required(2, zorvik::json_string));
  p.local_path = ZV_TRY(r.or_default(3, zorvik::json_string, std::string()));
  p.started_at = ZV_TRY(r.required(4, read_time));
  return p;
}

Result<UpdateProgress> UpdateProgress::from_json(std::string_view text) {
  return parse<UpdateProgress>(text);
}

// ---- SlotInfo -----------------------------------------------------------------

void SlotInfo::write(JsonWriter& w) const {
  w.begin_object()
      .member("version", version)
      .member("path", path)
      .member("healthy", healthy)
      .member("committed", committed)
      .end_object();
}

std::string SlotInfo::to_json() const {
  return compact(*this);
}

Result<SlotInfo> SlotInfo::read(const JsonNode& node) {
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"version", "path", "healthy", "committed"}, "struct SlotInfo"));
  SlotInfo s;
  s.version = ZV_TRY(r.or_default(0, zorvik::json_string, std::string()));
  s.path = ZV_TRY(r.or_default(1, zorvik::json_string, std::string()));
  s.healthy = ZV_TRY(r.or_default(2, zorvik::json_bool, false));
  s.committed = ZV_TRY(r.or_default(3, zorvik::json_bool, false));
  return s;
}

Result<SlotInfo> SlotInfo::from_json(std::string_view text) {
  return parse<SlotInfo>(text);
}

// ---- SlotState ----------------------------------------------------------------

SlotState SlotState::make(std::string active_slot, std::string version) {
  SlotState s;
  s.active_slot = std::move(active_slot);
  s.slot_a = SlotInfo{.version = std::move(version), .path = {}, .healthy = true, .committed = true};
  return s;
}

void SlotState::write(JsonWriter& w) const {
  w.begin_object().member("active_slot", active_slot).key("slot_a");
  slot_a.write(w);
  w.key("slot_b");
  slot_b.write(w);
  w.end_object();
}

std::string SlotState::to_json() const {
  return compact(*this);
}

Result<SlotState> SlotState::read(const JsonNode& node) {
  auto r = ZV_TRY(zorvik::JsonRecord::open(node, {"active_slot", "slot_a", "slot_b"}, "struct SlotState"));
  SlotState s;
  s.active_slot = ZV_TRY(r.required(0, zorvik::json_string));
  s.slot_a = ZV_TRY(r.required(1, SlotInfo::read));
  s.slot_b = ZV_TRY(r.required(2, SlotInfo::read));
  return s;
}

Result<SlotState> SlotState::from_json(std::string_view text) {
  return parse<SlotState>(text);
}

}  // namespace zorvik_agent::ota::self_update::install
