#pragma once
// What the stand-ins for the macOS inspection tools share: where they read the
// Linux facts they answer from, the answer of a tool that has no such fact,
// and APT's periodic-update settings.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_facts.hpp"

namespace zorvik_standin {

// The whole content of the fact file at `absolute` (through host_file), or
// nothing when it cannot be read.
std::optional<std::string> read_fact(std::string_view absolute);

// The lines of `text` (split at "\n", a final newline ending the last line).
std::vector<std::string_view> lines(std::string_view text);

// The words of `text`, split at runs of blanks, tabs and line ends.
std::vector<std::string_view> words(std::string_view text);

// Prints "<tool>: <why>" on standard error and gives the exit status 1, for a
// question this system has no fact to answer with.
int unavailable(std::string_view tool, std::string_view why);

// Prints "usage: <usage>" on standard error and gives the exit status 64.
int usage(std::string_view usage);

// The values under APT::Periodic ("Update-Package-Lists" -> "1", ...) as
// /usr/bin/apt-config reports them (it reads APT_CONFIG when set); nothing
// when apt-config cannot be run or fails.
std::optional<std::map<std::string, std::string>> apt_periodic();

// APT's reading of a periodic interval: "always", or a positive number of days
// (or of seconds, minutes, hours with "s", "m", "h"); 0, no value or anything
// else means never.
bool apt_periodic_enabled(const std::map<std::string, std::string>& periodic, const std::string& key);

}  // namespace zorvik_standin
