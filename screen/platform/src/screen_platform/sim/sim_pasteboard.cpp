// The simulated pasteboard: the scenario's items whenever the scenario
// changes them, the host's writes otherwise, and a change count that grows
// with both.

#include <mutex>

#include "common/json_string.hpp"
#include "screen_platform/sim/sim_scenario.hpp"

namespace zorvik::screen {

PasteboardOffer simPasteboardOffer(const Json& item) {
  PasteboardOffer out;
  const Json* types = json_member(item, "types");
  if (!types || !types->is_array()) return out;
  for (const Json& t : *types) {
    const Json* type = json_member(t, "type");
    if (!type || !type->is_string()) continue;
    const Json* data = json_member(t, "data");
    std::optional<PasteboardBytes> bytes;
    if (data && data->is_string()) {
      const auto& text = data->get_ref<const std::string&>();
      bytes = PasteboardBytes(text.begin(), text.end());
    }
    out.types.push_back({type->get<std::string>(), std::move(bytes)});
  }
  return out;
}

Json simPasteboardJson(const PasteboardOffer& item) {
  Json types = Json::array();
  for (const auto& [type, data] : item.types) {
    Json text = nullptr;
    if (data) text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    types.push_back(Json{{"type", type}, {"data", text}});
  }
  return Json{{"types", types}};
}

namespace {

class SimPasteboard final : public ScreenPasteboard {
 public:
  SimPasteboard(std::shared_ptr<SimScenarioFile> scenario, std::shared_ptr<SimRecord> record)
      : scenario_(std::move(scenario)), record_(std::move(record)) {}

  std::int64_t changeCount() override {
    std::lock_guard lock(mu_);
    sync();
    return count_;
  }

  std::vector<PasteboardOffer> items() override {
    std::lock_guard lock(mu_);
    sync();
    return items_;
  }

  PasteboardResult<std::int64_t> write(const std::vector<PasteboardItem>& items) override {
    std::lock_guard lock(mu_);
    sync();
    items_.clear();
    for (const PasteboardItem& item : items) {
      PasteboardOffer offer;
      for (const auto& [type, data] : item.types) offer.types.push_back({type, data});
      items_.push_back(std::move(offer));
    }
    return written("write");
  }

  PasteboardResult<std::int64_t> writeFiles(const std::vector<std::filesystem::path>& paths) override {
    for (const auto& p : paths)
      if (!p.is_absolute()) return std::unexpected(std::string("A file location must be an absolute path."));
    std::lock_guard lock(mu_);
    sync();
    // One item per file, as the system's pasteboard holds file URLs.
    items_.clear();
    for (const auto& p : paths) {
      const std::string url = pasteboardFileURL(p);
      items_.push_back({{{"public.file-url", PasteboardBytes(url.begin(), url.end())}}});
    }
    return written("files");
  }

 private:
  // Takes the scenario's pasteboard when it changed since last seen.
  void sync() {
    auto now = scenario_->current().pasteboard;
    if (now == seen_) return;
    seen_ = now;
    if (!now) return;
    items_ = now->items;
    count_ = now->changeCount.value_or(count_ + 1);
  }

  std::int64_t written(const char* what) {
    ++count_;
    Json items = Json::array();
    for (const auto& item : items_) items.push_back(simPasteboardJson(item));
    record_->add(Json{{"pasteboard", what}, {"items", items}, {"changeCount", count_}});
    return count_;
  }

  std::shared_ptr<SimScenarioFile> scenario_;
  std::shared_ptr<SimRecord> record_;
  std::mutex mu_;
  std::optional<SimPasteboardState> seen_;
  std::vector<PasteboardOffer> items_;
  std::int64_t count_ = 0;
};

}  // namespace

std::shared_ptr<ScreenPasteboard> simScreenPasteboard(std::shared_ptr<SimScenarioFile> scenario,
                                                      std::shared_ptr<SimRecord> record) {
  return std::make_shared<SimPasteboard>(std::move(scenario), std::move(record));
}

}  // namespace zorvik::screen
