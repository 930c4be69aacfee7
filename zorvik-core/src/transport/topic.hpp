#pragma once
// Pure rules for MQTT topics: tidying, the device's root topic, repair of
// publish topics, filter matching and the resubscription order. Reentrant;
// nothing here keeps state.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::topic {

// Trims Unicode white space, collapses runs of "/" and drops one trailing "/".
std::string collapse(std::string_view topic);

// "/" + the collapsed root without outer slashes; none when nothing usable is left.
std::optional<std::string> normalize_root(std::string_view root);

struct PublishTopic {
  std::string topic;                    // the topic to publish
  std::optional<std::string> original;  // the caller's topic, only when it differs
};

// Repairs a publish topic so it lies under `root` (empty: no root). Refuses
// wildcards and topics that are empty once tidied.
zorvik::Result<PublishTopic> normalize_publish_topic(std::string_view root, std::string_view topic);

// MQTT filter matching, level by level ("+" one level, a final "#" the rest).
bool mqtt_filter_matches(std::string_view filter, std::string_view topic);

// True when some level "rtc" is directly followed by a level "control".
bool is_rtc_control_filter(std::string_view filter);

// The filters of a registry in resubscription order: RTC control filters
// first, each group in the registry's (ascending) order.
template <class Map>
std::vector<std::string> ordered_subscribe_topics(const Map& registry) {
  std::vector<std::string> first, rest;
  for (const auto& [filter, _] : registry) (is_rtc_control_filter(filter) ? first : rest).emplace_back(filter);
  first.insert(first.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return first;
}

}  // namespace zorvik_core::topic
