#pragma once
// What the agents plug-in takes from this computer on every request: the
// owner-only JSON files the helper writes, the read and agents policies, the
// table of coding assistants with the folders their tools are looked for in,
// and the working-folder check. Everything is read afresh each time.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"

namespace lumbra_agents {

namespace fs = std::filesystem;

// A refusal: the plug-in's result code (2, 4 or 8) and its fixed sentence.
using execution_auth::Refusal;
using execution_auth::refuse;
using execution_auth::Reply;

// Reads a JSON file that must be the effective user's alone: opened without
// following a link at any level, one name, mode exactly 0600, at most
// 196,608 bytes of UTF-8. A relative path is refused like a missing file.
Reply<zorvik::Json> secure_json(const fs::path& path);

struct Policy {
  std::string binding_id;
  std::string scope;  // "folders", "home" or "disk"
  std::vector<std::string> approved_roots;
  bool tasks_enabled = false;
  bool edits_allowed = false;
};

// The read policy and the agents policy under the install root `root`.
Reply<Policy> policy(const fs::path& root);

enum class PromptBy { StandardInput, LastArgument };

// One coding assistant: how it is named, which tool runs it, and the
// arguments the worker starts that tool with.
struct Agent {
  std::string_view id;
  std::string_view label;
  std::string_view tool;
  std::span<const std::string_view> read_only_args;
  std::span<const std::string_view> editing_args;
  PromptBy prompt_by;
};

// codex, cursor, claude, pi, in this order.
std::span<const Agent> agents();
// The row whose id is exactly `id`.
const Agent* agent(std::string_view id);

// The first usable tool of `agent` in the search folders under the home
// folder `home` (skipped when it is not absolute) and the fixed system
// folders: a regular file, executable, not writable by group or others,
// owned by root or this user. The path as built, links not resolved.
std::optional<fs::path> locate(const fs::path& home, const Agent& agent);

// The canonical form of the requested folder `cwd` when it is a folder
// inside what the policy shares and no part of it is sensitive.
Reply<fs::path> workdir(const Policy& policy, const fs::path& home, std::string_view cwd);

// A UUID text: 36 characters, '-' at 8, 13, 18 and 23, hex digits elsewhere.
bool valid_id(std::string_view text);

}  // namespace lumbra_agents
