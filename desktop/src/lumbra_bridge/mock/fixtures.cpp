#include "lumbra_bridge/mock/fixtures.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zorvik::desktop::mock {

namespace {

// The device code's lines, with the product's activation page.
std::string device_code(std::string_view code) {
  const std::string& page = protocol::activation_addresses()[0];
  return R"({"event":"device-code","expiresAt":1767225600,"userCode":")" + std::string(code) +
         R"(","verificationUri":")" + page + R"(","verificationUriComplete":")" + page +
         "?user_code=" + std::string(code) + "\"}";
}

constexpr std::string_view kProgress = R"({"event":"progress","stage":")";
std::string progress(std::string_view stage) {
  return std::string(kProgress) + std::string(stage) + "\"}";
}

// A status of an installed Mac; `running` picks the agent's and the
// cloud's state.
std::string installed_status(bool running) {
  return std::string(R"({"accessPaused":false,"account":{"email":"robin@example.com","organization":null},)") +
         R"("agentPid":)" + (running ? "4242" : "null") + R"(,"agentState":")" + (running ? "running" : "stopped") +
         R"j(","agentVersion":"zorvik-agent 0.2.0 (channel=stable)","agentsEnabled":false,"appVersion":"0.2.0",)j"
         R"("approvedRoots":["\/Users\/robin\/Documents"],"assistants":null,"authReason":null,"autoUpdate":true,)"
         R"("bindingId":"bind-7f3c2a90","browserEnabled":false,"capabilities":{"files":{"detail":{},"next":null,)"
         R"("state":"ready"}},"capabilitiesReady":)" +
         (running ? "true" : "null") + R"(,"cloudStatus":")" + (running ? "connected" : "disconnected") +
         R"(","deviceName":"Robin's MacBook Air","downloadOrigins":[],"downloadsEnabled":false,"installed":true,)"
         R"("enrollmentState":"delivered","event":"status","fileScope":"folders","fullAccess":false,)"
         R"("privilegedEnabled":false,"screenEnabled":false,"screenInUse":false,"shellEnabled":false,)"
         R"("startAtLogin":true,"updateState":"idle","writeRoots":[],"writesEnabled":false})";
}

constexpr std::string_view kUpdateExplanation =
    "No signed release of Zorvik Lumbra is published for this computer yet. The installed version keeps "
    "working, and this computer is offered the update once a signed release for it is available.";

std::vector<Fixture> make_fixtures() {
  const std::string unenrolled_windows =
      R"({"event":"status","installed":false,"agentState":"stopped","agentVersion":null,"deviceName":null,)"
      R"("approvedRoots":[],"shellEnabled":false,"privilegedEnabled":false,"cloudStatus":"unknown",)"
      R"("shells":["powershell","cmd"])";
  return {
      {"harnesses", R"({"event":"harnesses","tools":[{"configuration":"found","executable":"found","id":"codex"},)"
                    R"({"configuration":"found","executable":"found","id":"claude"},)"
                    R"({"configuration":"missing","executable":"not_found","id":"cursor"},)"
                    R"({"configuration":"missing","executable":"not_found","id":"pi"}]})"},
      {"status-unenrolled",
       R"({"accessPaused":null,"account":null,"agentState":"stopped","agentVersion":null,"agentsEnabled":false,)"
       R"("appVersion":"0.2.0","approvedRoots":[],"assistants":null,"authReason":null,"autoUpdate":false,)"
       R"("bindingId":null,"browserEnabled":false,"capabilities":{},"capabilitiesReady":null,)"
       R"("cloudStatus":"disconnected","deviceName":null,"downloadOrigins":[],"downloadsEnabled":false,)"
       R"("enrollmentState":null,"event":"status","fileScope":"none","fullAccess":false,"installed":false,)"
       R"("privilegedEnabled":false,"screenEnabled":false,"screenInUse":false,"shellEnabled":false,)"
       R"("startAtLogin":false,"updateState":null,"writeRoots":[],"writesEnabled":false})"},
      {"status-ready", installed_status(true)},
      {"status-stopped", installed_status(false)},
      {"onboard-success", device_code("WDJB-MJHT") + "\n" + progress("waiting-approval") + "\n" +
                              progress("provisioning") + "\n" + progress("installing") + "\n" + progress("starting") +
                              "\n" +
                              R"({"agentState":"running","deviceName":"Robin's MacBook Air","event":"complete",)"
                              R"("installed":true,"privilegedEnabled":false,"shellEnabled":false})"},
      {"onboard-denied", device_code("WDJB-MJHT") + "\n" + progress("waiting-approval") + "\n" +
                             R"({"code":"ENROLLMENT_DENIED","event":"error",)"
                             R"("message":"Approval was denied. Nothing was enrolled.","retryable":false})"},
      {"onboard-expired", device_code("WDJB-MJHT") + "\n" + progress("waiting-approval") + "\n" +
                              R"({"code":"ENROLLMENT_EXPIRED","event":"error",)"
                              R"("message":"The device code expired. Nothing was enrolled.","retryable":true})"},
      {"status-ready-windows",
       R"({"event":"status","installed":true,"agentState":"running",)"
       R"j("agentVersion":"zorvik-agent 0.1.9 (channel=beta)","deviceName":"ROBIN-DESKTOP",)j"
       R"("approvedRoots":["C:\\Users\\robin\\Documents"],"shellEnabled":false,"privilegedEnabled":false,)"
       R"("cloudStatus":"connected","capabilitiesReady":true,"shells":["powershell","cmd"]})"},
      {"status-unenrolled-windows", unenrolled_windows + "}"},
      {"status-removed-windows", unenrolled_windows + R"(,"removedRemotely":true})"},
      {"update-unavailable-windows",
       R"({"event":"update","state":"unavailable","message":")" + std::string(kUpdateExplanation) + "\"}"},
      {"error-apply-update-windows", R"({"event":"error","code":"UPDATE_UNAVAILABLE","message":")" +
                                         std::string(kUpdateExplanation) + R"(","retryable":false})"},
      {"onboard-success-windows",
       progress("waiting-approval") + "\r\n" + device_code("K7QP-4XZM") + "\r\n" + progress("provisioning") + "\r\n" +
           progress("installing") + "\r\n" + progress("starting") + "\r\n" +
           R"({"event":"complete","installed":true,"agentState":"starting","deviceName":"ROBIN-DESKTOP",)"
           R"("shellEnabled":false,"privilegedEnabled":false})"},
  };
}

template <class T>
bool one_of(const std::vector<protocol::HelperEvent>& events) {
  return events.size() == 1 && std::holds_alternative<T>(events[0]);
}

}  // namespace

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = make_fixtures();
  return all;
}

const Fixture& fixture(std::string_view name) {
  const auto& all = fixtures();
  const auto it = std::ranges::find(all, name, &Fixture::name);
  return it == all.end() ? all.front() : *it;
}

std::vector<std::string_view> answer_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!trim(line).empty()) out.push_back(line);
  }
  return out;
}

std::expected<int, std::string> self_check(const Reader& reader) {
  int total = 0;
  for (const Fixture& f : fixtures()) {
    std::vector<protocol::HelperEvent> events;
    for (const std::string_view line : answer_lines(f.text)) events.push_back(reader(line));
    const std::string_view name = f.name;
    bool ok = false;
    if (name == "harnesses") {
      ok = one_of<protocol::Harnesses>(events);
    } else if (name.starts_with("status")) {
      ok = one_of<desktop::Status>(events);
    } else if (name.starts_with("update")) {
      ok = one_of<protocol::Update>(events);
    } else if (name.starts_with("error")) {
      ok = one_of<protocol::Error>(events);
    } else {
      ok = !events.empty();
    }
    ok = ok && std::ranges::none_of(events, [](const protocol::HelperEvent& e) {
           return std::holds_alternative<protocol::Unreadable>(e);
         });
    if (!ok) return std::unexpected(f.name);
    total += static_cast<int>(events.size());
  }
  return total;
}

std::expected<int, std::string> self_check() {
  return self_check([](std::string_view line) { return protocol::parse_line(line); });
}

}  // namespace zorvik::desktop::mock
