#pragma once
// Values from the environment for the configuration: .env files and
// double-brace templates ({{ NAME }} and {{ NAME | default }}).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_core::config_env {

// Sets each KEY=VALUE of the file in the environment, never replacing a
// variable that is already set to valid text.
zorvik::Status load_env_file(const std::filesystem::path& path);

// Expands templates; an unset variable without a default is an error that
// names every such variable once, sorted.
zorvik::Result<std::string> substitute_env_vars(std::string_view text);

// Removes one pair of matching enclosing quotes (" or ').
std::string_view strip_matching_quotes(std::string_view text);

}  // namespace zorvik_core::config_env
