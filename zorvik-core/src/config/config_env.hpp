#pragma once
// Values from the environment for the configuration: .env files and
// double-brace templates ({{ NAME }} and {{ NAME | default }}).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::config_env {

// The largest env file that is read.
inline constexpr std::size_t kMaxEnvFileBytes = 1024 * 1024;

// Sets each KEY=VALUE of the file in the environment, never replacing a
// variable that is already set to valid text. The file must be a regular file
// of at most kMaxEnvFileBytes ("env file is not a regular file", "env file is
// larger than 1048576 bytes").
zorvik::Status load_env_file(const std::filesystem::path& path);

// Expands templates; an unset variable without a default is an error that
// names every such variable once, sorted.
zorvik::Result<std::string> substitute_env_vars(std::string_view text);

// Removes one pair of matching enclosing quotes (" or ').
std::string_view strip_matching_quotes(std::string_view text);

}  // namespace zorvik_core::config_env
