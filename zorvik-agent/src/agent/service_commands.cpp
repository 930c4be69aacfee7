#include "agent/service_commands.hpp"

#include "common/text.hpp"
#include "platform/agent_slots.hpp"
#include "platform/paths.hpp"
#include "platform/platform_host.hpp"

namespace zorvik_agent {
namespace {

std::string args_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + zorvik::quoted(args[i]);
  return out + "]";
}

// Path text with bytes that are not UTF-8 replaced.
std::string lossy(const std::string& s) {
  if (zorvik::is_valid_utf8(s)) return s;
  std::string out;
  for (unsigned char c : s) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
  return out;
}

}  // namespace

zorvik::Status install_service(const std::vector<std::string>& args, zorvik_core::platform::ServiceManager& services,
                               const std::filesystem::path& self_exe, std::FILE* out, std::FILE* err) {
  std::string name = kDefaultServiceName;
  std::optional<std::string> launcher;
  std::vector<std::string> agent_args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--name" || a == "--service-name" || a == "--launcher-path") {
      if (i + 1 >= args.size()) return zorvik::fail(kInstallServiceUsage);
      (a == "--launcher-path" ? launcher.emplace() : name) = args[++i];
    } else {
      agent_args.push_back(a);
    }
  }
  std::filesystem::path path;
  if (launcher) {
    path = *launcher;
  } else {
    if (self_exe.empty())
      return zorvik::fail(zorvik::Error("resolve current_exe").caused_by("the running executable is unknown"));
    std::filesystem::path dir = self_exe.parent_path();
    path = (dir.empty() ? std::filesystem::path(".") : dir) / "zorvik-launcher";
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return zorvik::fail(zorvik::Error::from_code("resolve zorvik-launcher path " + path.string(), ec));
  std::string program = lossy(canonical.string());

  if (auto st = services.install(name, program, agent_args); !st) {
    std::fprintf(err, "failed to install service %s: %s\n", zorvik::quoted(name).c_str(), st.error().render().c_str());
    return st;
  }
  std::fprintf(out, "installed service %s execing %s (args: %s)\n", zorvik::quoted(name).c_str(), program.c_str(),
               args_list(agent_args).c_str());
  std::fflush(out);
  return {};
}

zorvik::Status uninstall_service(const std::vector<std::string>& args, zorvik_core::platform::ServiceManager& services,
                                 std::FILE* out, std::FILE* err) {
  std::string name = kDefaultServiceName;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--name" && args[i] != "--service-name") return zorvik::fail("unknown argument: " + args[i]);
    if (i + 1 >= args.size()) return zorvik::fail(kUninstallServiceUsage);
    name = args[i + 1];
  }
  if (auto st = services.uninstall(name); !st) {
    std::fprintf(err, "failed to uninstall service %s: %s\n", zorvik::quoted(name).c_str(),
                 st.error().render().c_str());
    return st;
  }
  std::fprintf(out, "uninstalled service %s\n", zorvik::quoted(name).c_str());
  std::fflush(out);
  return {};
}

std::shared_ptr<zorvik_core::platform::ServiceManager> host_service_manager() {
  auto platform = zorvik_core::platform::new_host_platform(zorvik_core::paths::config_dir(),
                                                           zorvik_core::platform::agent_slots::resolve_data_dir(),
                                                           zorvik_core::paths::tmp_dir());
  return platform->service_manager();
}

}  // namespace zorvik_agent
