#pragma once
// The records of the older single-update mechanism: the progress of the
// update under way and the state of the two slots, kept beside state.db
// (legacy_store.hpp). Both are written as compact JSON with their members in
// a fixed order.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json_record.hpp"
#include "common/time.hpp"

namespace zorvik_agent::ota::self_update::install {

enum class UpdateState { idle, downloading, verifying, installing, waiting_for_commit, rolling_back };

// "idle", "downloading", "verifying", "installing", "waiting_for_commit", "rolling_back".
std::string_view update_state_name(UpdateState state);
void write_update_state(zorvik::JsonWriter& w, UpdateState state);
// One of the six names as a string, or an object whose one member is named
// by one of them and holds null; any other name is "unknown variant".
zorvik::Result<UpdateState> read_update_state(const zorvik::JsonNode& node);

struct UpdateProgress {
  UpdateState state = UpdateState::idle;
  std::string kind;        // "firmware" for the engine's updates
  std::string version;     // being installed or restored
  std::string local_path;  // the downloaded image; left out of the JSON when empty
  zorvik::SystemTime started_at{};

  // {"state","kind","version"[,"local_path"],"started_at"}.
  void write(zorvik::JsonWriter& w) const;
  std::string to_json() const;
  // state, kind, version and started_at (RFC 3339) are required; unknown
  // members are ignored.
  static zorvik::Result<UpdateProgress> read(const zorvik::JsonNode& node);
  static zorvik::Result<UpdateProgress> from_json(std::string_view text);

  bool operator==(const UpdateProgress&) const = default;
};

struct SlotInfo {
  std::string version;
  std::string path;
  bool healthy = false;
  bool committed = false;

  // {"version","path","healthy","committed"}.
  void write(zorvik::JsonWriter& w) const;
  std::string to_json() const;
  // Every member optional (empty or false when missing); unknown ones ignored.
  static zorvik::Result<SlotInfo> read(const zorvik::JsonNode& node);
  static zorvik::Result<SlotInfo> from_json(std::string_view text);

  bool operator==(const SlotInfo&) const = default;
};

struct SlotState {
  std::string active_slot;  // "a" or "b"
  SlotInfo slot_a;
  SlotInfo slot_b;

  // The record of a device that has only ever run `version`: slot A holds it,
  // healthy and committed, whichever slot is active; slot B is empty.
  static SlotState make(std::string active_slot, std::string version);

  // {"active_slot","slot_a","slot_b"}.
  void write(zorvik::JsonWriter& w) const;
  std::string to_json() const;
  // All three members required; unknown ones ignored.
  static zorvik::Result<SlotState> read(const zorvik::JsonNode& node);
  static zorvik::Result<SlotState> from_json(std::string_view text);

  bool operator==(const SlotState&) const = default;
};

}  // namespace zorvik_agent::ota::self_update::install
