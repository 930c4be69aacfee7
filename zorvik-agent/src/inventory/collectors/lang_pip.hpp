#pragma once
// Python distributions installed on the machine, found without running
// Python: the site-packages folders of the usual installation places and of
// the virtual environments in the project trees, and the metadata header of
// each distribution in them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/collectors/lang_scan.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

// One "pip" row per (name, version) found, first one wins. Never fails.
Rows collect_pip_packages(std::string_view collected_at);

// The site-packages folders to read, sorted by path and without repeats.
std::vector<fs::path> discover_python_site_packages();

// prefix/lib/python3*|python2*/site-packages, each when it is a folder.
void append_lib_python_site_packages(const fs::path& prefix, std::vector<fs::path>& out);
// prefix/Lib/site-packages when it is a folder.
void append_win_site_packages(const fs::path& prefix, std::vector<fs::path>& out);

// The "Name:" and "Version:" values of a metadata text's header block (the
// first of each counts, even when empty); none when either is missing or
// empty.
std::optional<std::pair<std::string, std::string>> read_pip_metadata(std::string_view text);

}  // namespace zorvik_agent::inventory::collectors::collect_lang
