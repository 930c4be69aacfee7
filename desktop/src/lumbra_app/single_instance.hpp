#pragma once
// One running app per user: the first start holds an owner-only lock in a
// folder of the user's runtime folder named after the bundle identifier and
// listens on a socket beside it; a later start finds the lock held, asks the
// running app through the socket to show its window, and ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/error.hpp"

namespace zorvik::desktop {

// The bundle identifier the build gives the app, as the helper's.
std::string bundle_id();

// The folder of the lock and the socket: `<runtime folder>/<bundle id>`,
// the runtime folder being XDG_RUNTIME_DIR, else the temporary folder.
std::filesystem::path instance_dir();

class SingleInstance {
 public:
  struct Running;    // this start is the app; serves later starts until destroyed
  struct Handed {};  // another app runs and was asked for its window
  using Outcome = std::variant<std::unique_ptr<Running>, Handed>;

  // `show` runs on the server's thread for every later start.
  static Result<Outcome> claim(const std::filesystem::path& dir, std::function<void()> show);
};

struct SingleInstance::Running {
  Running() = default;
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace zorvik::desktop
