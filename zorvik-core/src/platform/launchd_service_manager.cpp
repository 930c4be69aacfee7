#include "platform/launchd_service_manager.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik_core::platform {

namespace fs = std::filesystem;
using zorvik::fail;

Result<LaunchDaemonPaths> darwin_launch_daemon_paths(std::string_view name, const fs::path& daemons_dir) {
  std::string_view trimmed = zorvik::trim(name);
  if (!is_valid_service_name(trimmed, false)) return fail("invalid service name " + zorvik::quoted(trimmed));
  LaunchDaemonPaths p;
  p.label = trimmed.find('.') != std::string_view::npos ? std::string(trimmed) : "com.zorvik." + std::string(trimmed);
  p.plist_path = daemons_dir / (p.label + ".plist");
  return p;
}

std::string xml_escape(std::string_view text, bool apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += apostrophe ? "&apos;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launch_daemon_plist(std::string_view label, std::string_view program,
                                const std::vector<std::string>& args) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += "\t<string>" + xml_escape(label) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  s += "\t\t<string>" + xml_escape(program) + "</string>\n";
  for (const auto& a : args) s += "\t\t<string>" + xml_escape(a) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<true/>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

namespace {
ToolCommand launchctl() {
  return host_tools::tool("launchctl");
}
}  // namespace

Status DarwinServiceManager::install(std::string_view name, std::string_view program,
                                     const std::vector<std::string>& args) {
  if (::geteuid() != 0) {
    return fail(
        "installing the zorvik LaunchDaemon requires root privileges: re-run as root (e.g. via sudo) to write to "
        "/Library/LaunchDaemons");
  }
  auto paths = ZV_TRY(darwin_launch_daemon_paths(name, daemons_dir_));
  ZV_TRY_CTX(zorvik::create_dirs(paths.plist_path.parent_path()), "create launch daemon dir");
  ZV_TRY_CTX(zorvik::write_file_atomic(paths.plist_path, launch_daemon_plist(paths.label, program, args), 0644),
             "write plist");
  ZV_TRY_CTX(apply_file_owner(paths.plist_path, std::string("root:wheel")), "chown plist");
  ZV_TRY_CTX(apply_file_mode(paths.plist_path, 0644), "chmod plist");
  auto loaded = run_tool_combined(launchctl(), {"load", paths.plist_path.string()});
  if (!loaded) return fail("launchctl load: " + loaded.error().message());
  return {};
}

Status DarwinServiceManager::uninstall(std::string_view name) {
  auto paths = ZV_TRY(darwin_launch_daemon_paths(name, daemons_dir_));
  (void)run_tool_combined(launchctl(), {"unload", paths.plist_path.string()});
  std::error_code ec;
  fs::remove(paths.plist_path, ec);
  return {};
}

Status DarwinServiceManager::start(std::string_view name) {
  auto paths = ZV_TRY(darwin_launch_daemon_paths(name, daemons_dir_));
  ZV_TRY(run_tool_combined(launchctl(), {"start", paths.label}));
  return {};
}

Status DarwinServiceManager::stop(std::string_view name) {
  auto paths = ZV_TRY(darwin_launch_daemon_paths(name, daemons_dir_));
  ZV_TRY(run_tool_combined(launchctl(), {"stop", paths.label}));
  return {};
}

Result<std::string> DarwinServiceManager::status(std::string_view name) {
  auto paths = ZV_TRY(darwin_launch_daemon_paths(name, daemons_dir_));
  std::string listing = ZV_TRY(run_tool(launchctl(), {"list"}));
  // Rows are "PID<tab>Status<tab>Label"; a loaded job that is not running shows "-".
  size_t pos = 0;
  while (pos <= listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + pos, end - pos);
    pos = end + 1;
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view pid = line.substr(0, t1);
    std::string_view label = zorvik::trim(line.substr(t2 + 1));
    if (label != paths.label) continue;
    bool has_pid = !pid.empty() && pid.find_first_not_of("0123456789") == std::string_view::npos;
    return std::string(has_pid ? "running" : "not-found");
  }
  return std::string("not-found");
}

}  // namespace zorvik_core::platform
