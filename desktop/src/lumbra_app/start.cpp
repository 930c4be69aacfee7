#include "lumbra_app/start.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/text.hpp"

namespace zorvik::desktop {

namespace fs = std::filesystem;

std::optional<std::string> process_environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Switches read_switches(const Environment& env) {
  const auto text = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  Switches s;
  const bool probe = text("ZORVIK_LUMBRA_PERMISSION_PROBE") == "1";
  const bool check = text("ZORVIK_LUMBRA_SELF_CHECK") == "1";
  const bool mock = text("ZORVIK_LUMBRA_HELPER_MODE") == "mock";
  const auto scenario = text("ZORVIK_LUMBRA_MOCK");
  const auto screen = text("ZORVIK_LUMBRA_MOCK_SCREEN");
  if (scenario == "enrolled") {
    s.scenario = 1;
  } else if (scenario == "sharing") {
    s.scenario = 2;
  } else if (scenario == "denied") {
    s.scenario = 3;
  } else if (scenario == "expired") {
    s.scenario = 4;
  }
  if (mock) s.mock_screen = screen;
  if (auto helper = text("ZORVIK_LUMBRA_HELPER"); helper && !helper->empty()) s.helper_path = std::move(helper);
  s.mode = probe ? Mode::permission_probe : check ? Mode::self_check : mock ? Mode::mock_helper : Mode::normal;
  return s;
}

std::string start_line(Mode mode) {
  return std::string("zorvik-lumbra-desktop: ") + (mode == Mode::mock_helper ? "mock" : "real") + " helper\n";
}

std::optional<fs::path> resolve_helper(const std::optional<fs::path>& executable,
                                       const std::optional<std::string>& override_path) {
  fs::path candidate;
  if (override_path) {
    candidate = *override_path;
  } else {
    if (!executable || !executable->has_parent_path() || !executable->parent_path().has_parent_path() ||
        executable->parent_path() == executable->root_path())
      return std::nullopt;
    candidate = executable->parent_path().parent_path() / "Helpers" / "zorvik-lumbra-helper";
  }
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

std::optional<FileIdentity> running_from(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  struct stat st {};
  if (::stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string probe_line(zorvik_core::platform::PrivacyPermissions& system, const SystemGrants& grants) {
  const std::uint8_t probed = grants.probed.load();
  const bool screen = system.screen_capture_preflight() || (probed & 1) != 0;
  const bool accessibility = system.accessibility_trusted() || (probed & 2) != 0;
  const char* disk = "?";
  switch (system.full_disk_access()) {
    case zorvik_core::platform::DiskAccess::Granted:
      disk = "1";
      break;
    case zorvik_core::platform::DiskAccess::Denied:
      disk = "0";
      break;
    case zorvik_core::platform::DiskAccess::Unknown:
      break;
  }
  return std::string("screen=") + (screen ? "1" : "0") + " accessibility=" + (accessibility ? "1" : "0") +
         " disk=" + disk + "\n";
}

Lumbra::Options app_options(const Switches& switches, HelperChoice helper) {
  Lumbra::Options o;
  o.mock = switches.mode == Mode::mock_helper;
  o.helper = std::move(helper);
  o.mock_screen = o.mock ? switches.mock_screen : std::nullopt;
  o.stub = stubs::StubState::for_scenario(switches.scenario);
  if (o.mock && o.mock_screen) o.stub.apply_mock_screen(*o.mock_screen);
  return o;
}

}  // namespace zorvik::desktop
