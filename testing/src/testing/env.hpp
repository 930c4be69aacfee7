#pragma once
// Scoped environment variables, temporary folders and child processes for tests.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::testing {

namespace fs = std::filesystem;

// Sets or unsets variables for the lifetime of the object, restoring the old
// values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }
  // Writes a file (creating parents) and returns its path.
  fs::path write(const std::string& rel, const std::string& content) const;

 private:
  fs::path path_;
};

// A temporary state root with ZORVIK_ROOT pointing at it.
class TempRoot {
 public:
  TempRoot() { env_.set("ZORVIK_ROOT", dir_.path().string()); }
  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;                            // args[0] is the program path
  std::map<std::string, std::optional<std::string>> env{};  // overrides; nullopt unsets
  bool clear_env = false;                                   // start from an empty environment
  std::string stdin_data{};
  std::optional<fs::path> cwd{};
  std::optional<std::string> run_as_user{};  // drop to this user (tests run as root)
  // With run_as_user: start args[0] where it is (that user must reach it)
  // rather than a copy in a temporary folder, for programs that look at
  // their own path.
  bool run_in_place = false;
  // Standard input stays open and unwritten until the program ended.
  bool keep_stdin_open = false;
  int timeout_ms = 60000;
};

// Runs a program to completion, capturing its output.
ProcessResult run_process(const RunOptions& opts);

// Path of a program built into the build's bin folder.
fs::path bin_path(const std::string& name);

// The unprivileged user created by the install script, when it exists and we are root.
std::optional<std::string> unprivileged_user();

// How many of this process's descriptors are open on `file`.
int descriptors_open_on(const fs::path& file);

// The whole content of `file`; empty when it cannot be read.
std::string read_all(const fs::path& file);

// True once `pid` no longer runs (gone, or a zombie nobody reaped yet).
bool process_dead(pid_t pid);

}  // namespace zorvik::testing
