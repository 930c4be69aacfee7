#include "transport/topic.hpp"

#include "common/text.hpp"

namespace zorvik_core::topic {

std::string collapse(std::string_view topic) {
  std::string_view t = zorvik::trim(topic);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> normalize_root(std::string_view root) {
  std::string c = collapse(root);
  if (c.empty() || c == "/") return std::nullopt;
  std::string_view inner = c;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  std::string out = "/";
  out += inner;
  if (out.size() <= 1) return std::nullopt;
  return out;
}

zorvik::Result<PublishTopic> normalize_publish_topic(std::string_view root, std::string_view topic) {
  if (topic.find_first_of("+#") != std::string_view::npos)
    return zorvik::fail("refusing to publish to " + zorvik::quoted(topic) +
                        ": MQTT wildcards (+, #) are legal in a subscribe filter but never in a publish topic, and "
                        "there is no way to tell which topic was meant");
  std::string c = collapse(topic);
  if (c.empty()) return zorvik::fail("refusing to publish to " + zorvik::quoted(topic) + ": the topic is empty");

  PublishTopic out;
  auto r = c.front() == '$' ? std::nullopt : normalize_root(root);
  if (!r) {
    out.topic = std::move(c);
  } else if (c.size() >= r->size() && c.compare(0, r->size(), *r) == 0 &&
             (c.size() == r->size() || c[r->size()] == '/')) {
    out.topic = std::move(c);
  } else if (std::string_view bare = std::string_view(*r).substr(1);
             c.size() >= bare.size() && c.compare(0, bare.size(), bare) == 0 &&
             (c.size() == bare.size() || c[bare.size()] == '/')) {
    // Already under the root, only without its leading "/": placing it under
    // the root again would repeat the root.
    out.topic = "/" + c;
  } else {
    std::string_view rest = c;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    out.topic = *r;
    out.topic += '/';
    out.topic += rest;
  }
  if (out.topic != topic) out.original = std::string(topic);
  return out;
}

bool mqtt_filter_matches(std::string_view filter, std::string_view topic) {
  if (filter == topic) return true;
  // Walk both level by level; npos marks "no more levels".
  size_t fpos = 0, tpos = 0;
  bool topic_done = false;
  while (true) {
    size_t fend = filter.find('/', fpos);
    std::string_view flevel =
        filter.substr(fpos, fend == std::string_view::npos ? std::string_view::npos : fend - fpos);
    bool last_filter_level = fend == std::string_view::npos;
    if (flevel == "#") return last_filter_level;
    if (topic_done) return false;
    size_t tend = topic.find('/', tpos);
    std::string_view tlevel = topic.substr(tpos, tend == std::string_view::npos ? std::string_view::npos : tend - tpos);
    if (flevel != "+" && flevel != tlevel) return false;
    if (tend == std::string_view::npos)
      topic_done = true;
    else
      tpos = tend + 1;
    if (last_filter_level) return topic_done;
    fpos = fend + 1;
  }
}

bool is_rtc_control_filter(std::string_view filter) {
  bool prev_rtc = false;
  size_t pos = 0;
  while (true) {
    size_t end = filter.find('/', pos);
    std::string_view level = filter.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (prev_rtc && level == "control") return true;
    prev_rtc = level == "rtc";
    if (end == std::string_view::npos) return false;
    pos = end + 1;
  }
}

}  // namespace zorvik_core::topic
