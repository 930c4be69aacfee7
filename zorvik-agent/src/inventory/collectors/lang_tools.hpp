#pragma once
// Language packages learnt from the ecosystems' own tools and caches: Go
// modules compiled into installed Go programs and listed in "go.sum" files,
// Cargo-installed packages, installed Ruby gems (their .gemspec files) and the Maven and Gradle
// artefact caches. Every row comes from `lang_row`; none of these fails: what
// cannot be run or read contributes nothing. `go` and `cargo` are found
// through PATH and run under their time limits (tool_limits.hpp); a run past
// its limit counts as failed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/collectors/lang_scan.hpp"

namespace zorvik_agent::inventory::collectors::collect_lang {

// Source "go": the modules `go version -m` lists for every regular file of
// the Go program folders (GOBIN, each GOPATH piece's "bin", ~/go/bin), a
// replacement ("=>") reported in place of the module it replaces, then the
// modules of the "go.sum" files under the scan roots (depth 6). First row of
// each (module, version) wins.
Rows collect_go_packages(std::string_view collected_at);

// `go env <name>` trimmed; none when go cannot run, fails or prints nothing.
std::optional<std::string> go_env(std::string_view name);

// Source "cargo": one row per package line of `cargo install --list`, the
// version without its leading "v", in output order and without de-duplication.
Rows collect_cargo_packages(std::string_view collected_at);

// Source "gem": the "<name>-<version>[-<platform>].gemspec" files of every
// gem home's "specifications" and "specifications/default" folders.
Rows collect_gem_packages(std::string_view collected_at);

// Source "maven": "<group>:<artifact>" at the version folder of every ".pom"
// under the roots of ZORVIK_SBOM_MAVEN_ROOTS or, without that setting,
// ~/.m2/repository and the Gradle module cache.
Rows collect_maven_packages(std::string_view collected_at);

// The repository walk from `dir` (at `depth`, 0 for `root` itself) down to 12
// levels below the root, appending a row for each ".pom" at least three
// folders below `root`. Links are followed, but a folder already on the path
// being walked is not entered again.
void collect_maven_from_m2_walk(const fs::path& root, const fs::path& dir, unsigned depth,
                                std::string_view collected_at, Rows& out);

}  // namespace zorvik_agent::inventory::collectors::collect_lang
