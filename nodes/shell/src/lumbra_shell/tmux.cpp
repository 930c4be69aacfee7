#include "lumbra_shell/tmux.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace lumbra_shell::tmux {
namespace {

constexpr std::uint64_t kLimitSeconds = 5;

std::string text_member(const Json& arguments, const char* name) {
  const Json* value = zorvik::json_member(arguments, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> program(const fs::path& root) {
  const fs::path own = root / "bin/tmux";
  struct stat candidate {
  }, folder{};
  if (::lstat(own.c_str(), &candidate) == 0 && S_ISREG(candidate.st_mode) && (candidate.st_mode & 0122) == 0100 &&
      ::stat(root.c_str(), &folder) == 0 && candidate.st_uid == folder.st_uid)
    return own.string();
  for (const char* path : {"/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/usr/bin/tmux"}) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode)) return std::string(path);
  }
  return std::nullopt;
}

Expected<std::string> socket(const fs::path& root) {
  std::string path = (root / "nodes/lumbra-shell/tmux.sock").string();
  if (path.size() > kSocketPathLimit) return bad("The local state path is too long for tmux.");
  return path;
}

std::string session_name(std::string_view session) {
  return fmt::format("lumbra-{}", session);
}
std::string session_target(std::string_view session) {
  return fmt::format("={}", session_name(session));
}
std::string pane_target(std::string_view session) {
  return session_target(session) + ":0.0";
}

Answer run(const std::string& program, const std::string& socket, std::vector<std::string> args, CaptureMode mode,
           std::size_t tail_size) {
  Command command{program, {"-S", socket, "-f", "/dev/null"}, {}};
  command.args.insert(command.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // The server that the first command starts must outlive it.
  return run_capture(command, kLimitSeconds, mode, tail_size, Reach::group);
}

Answer execute(const fs::path& root, std::string_view op, const Json& arguments) {
  if (op == "exec") return lumbra_shell::exec(arguments);
  const auto tmux = program(root);
  if (!tmux) return failure(3, "tmux is not installed. Install tmux locally; one-shot exec remains available.");
  auto sock = socket(root);
  if (!sock) return std::unexpected(sock.error());
  const std::string session = text_member(arguments, "session");

  if (op == "tmux_capture") {
    const auto count = zorvik::json_unsigned(zorvik::json_member(arguments, "lines")).value_or(100);
    return run(*tmux, *sock,
               {"capture-pane", "-p", "-t", pane_target(session), "-S", fmt::format("-{}", count), "-E", "-"});
  }
  if (op == "tmux_create") {
    auto folder = cwd(arguments);
    if (!folder) return std::unexpected(folder.error());
    const Json* given = zorvik::json_member(arguments, "command");
    const std::string command = given && given->is_string() ? given->get<std::string>() : std::string("/bin/sh");
    return run(*tmux, *sock, {"new-session", "-d", "-s", session_name(session), "-c", folder->string(), command});
  }
  if (op == "tmux_list") return run(*tmux, *sock, {"list-sessions", "-F", "#{session_name}\t#{session_windows}"});
  if (op == "tmux_send") {
    auto keys =
        run(*tmux, *sock, {"send-keys", "-t", pane_target(session), "-l", "--", text_member(arguments, "text")});
    if (!keys || (*keys)["exit_code"] != 0) return keys;
    const Json* enter = zorvik::json_member(arguments, "enter");
    if (enter && enter->is_boolean() && !enter->get<bool>()) return keys;
    // The Enter key goes without the configuration switch.
    return run_capture(Command{*tmux, {"-S", *sock, "send-keys", "-t", pane_target(session), "Enter"}, {}},
                       kLimitSeconds, CaptureMode::Head, 0, Reach::group);
  }
  if (op == "tmux_kill") return run(*tmux, *sock, {"kill-session", "-t", session_target(session)});
  return bad("Unknown operation.");
}

}  // namespace lumbra_shell::tmux
