#pragma once
// Packages named by the lock files of CocoaPods ("Podfile.lock"), Hex
// ("mix.lock"), Julia ("Manifest.toml") and Cabal ("cabal.project.freeze").
// Each file is read whole and scanned line by line with plain substring
// searches: no YAML, TOML or Erlang-term parser is involved. Lines that do not
// fit the expected shapes, and files that cannot be read or are not UTF-8,
// give nothing. None of the collectors fails or runs a program.

#include <string_view>

#include "inventory/collectors/lang_scan.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

// --- one file's text to its rows, each (name, version) once, first wins ---

// The items of the "PODS:" list, up to the next top-level key. An item is
// `- name (version)` or `- "quoted name" (version)`, at any indentation (so
// the requirements listed under a pod count too, their requirement text as
// version); a subspec "pod/sub" counts as "pod". Source "cocoapods".
Rows parse_podfile_lock(std::string_view text, std::string_view collected_at);

// Lines holding "{:hex,": the first double-quoted string (the lock key) is the
// name, the second the version, both trimmed. Source "hex".
Rows parse_mix_lock(std::string_view text, std::string_view collected_at);

// The "[[name]]" / "[[deps.name]]" entries with a "version" line; an entry
// with a "uuid" line also gets purl "pkg:julia/<name>@<version>?uuid=<uuid>".
// Source "julia".
Rows parse_julia_manifest(std::string_view text, std::string_view collected_at);

// Every "any.<name> == <version>" of every line; "any." matches anywhere in a
// line. Flags ("any.<name> +flag") and unqualified constraints give nothing.
// Source "hackage".
Rows parse_cabal_freeze(std::string_view text, std::string_view collected_at);

// --- collectors: the named files under the scan roots (6 levels), in path
// order, each (name, version) once over the whole run ---

Rows collect_cocoapods_packages(std::string_view collected_at);  // "Podfile.lock"
Rows collect_hex_packages(std::string_view collected_at);        // "mix.lock"
Rows collect_julia_packages(std::string_view collected_at);      // "Manifest.toml"
Rows collect_hackage_packages(std::string_view collected_at);    // "cabal.project.freeze"

}  // namespace zorvik_agent::inventory::collectors::collect_lang
