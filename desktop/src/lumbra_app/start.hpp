#pragma once
// How the app starts: its switches, read once from the environment, the mode
// they choose, the helper it drives, and what it takes from its own
// executable, whose path the kernel gives once at start and every bundle
// lookup uses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumbra_app/lumbra.hpp"

namespace zorvik::desktop {

// The environment as the app reads it: a variable's value, or none.
using Environment = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
std::optional<std::string> process_environment(const char* name);

enum class Mode : std::uint8_t { permission_probe, self_check, mock_helper, normal };

struct Switches {
  Mode mode = Mode::normal;
  int scenario = 0;                        // 0 none, 1 enrolled, 2 sharing, 3 denied, 4 expired
  std::optional<std::string> mock_screen;  // kept in mock-helper mode only
  std::optional<std::string> helper_path;  // ZORVIK_LUMBRA_HELPER, when set and not empty
};

// Every switch read once, in order, compared exactly; a value that is not
// UTF-8 counts as not set.
Switches read_switches(const Environment& env);

// "zorvik-lumbra-desktop: mock helper" or "... real helper", with its line feed.
std::string start_line(Mode mode);

// The helper the bundle ships beside `executable` (Contents/Helpers), or the
// override; only a regular file, not through a final link.
std::optional<std::filesystem::path> resolve_helper(const std::optional<std::filesystem::path>& executable,
                                                    const std::optional<std::string>& override_path);

// The file the process runs from: device and inode, following links; none
// when the path is not known or is not a regular file.
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> running_from(const std::optional<std::filesystem::path>& executable);

// The probe line: "screen=1 accessibility=0 disk=?" and a line feed.
std::string probe_line(zorvik_core::platform::PrivacyPermissions& system, const SystemGrants& grants);

// The protocol self-check: the number of events read, or the name of the
// first fixture that failed.
using SelfCheck = std::function<std::expected<int, std::string>()>;

// The state a start builds from its switches and helper choice.
Lumbra::Options app_options(const Switches& switches, HelperChoice helper);

}  // namespace zorvik::desktop
