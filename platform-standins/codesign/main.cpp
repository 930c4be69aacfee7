// Stand-in for macOS codesign: verifies and displays the signatures of this
// system's own format (common/code_signature.hpp) against the keys the build
// trusts. It cannot sign; the tests' zorvik-codesign-sign does.
//   codesign --verify [--deep] [--strict] [--check-notarization] [-R <requirement>] [--verbose[=N]] <path>...
//   codesign -d [--verbose[=N]] <path>...
// Two requirements are understood: the team requirement
//   =anchor apple generic and certificate leaf[subject.OU] = "<team>"
// which a signature meets when its key belongs to that team, and the maker
// requirement
//   =anchor apple generic and certificate leaf[subject.O] = "<organisation>" and
//   certificate leaf[field.1.2.840.113635.100.6.1.13] exists and notarized
// (one line, one space between words) which a key meets when the trust file
// names it with that organisation and a "Developer ID Application"
// authority (the certificate field marks such a certificate, and only those
// are notarized); any other is refused as unsupported.
// --check-notarization also wants a "Developer ID Application" authority. -d prints Identifier=, Format=, Authority=
// and TeamIdentifier= lines on standard error, as the real tool does. Exit status: 0 valid, 1 a signature that does not
// verify, 2 a usage error or an unsupported requirement, 3 a valid signature that fails the requirement or the
// notarization check.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/code_signature.hpp"

namespace cs = zorvik_standin::codesign;

namespace {

constexpr std::string_view kTeamRequirementStart = "=anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view kMakerRequirementStart = "=anchor apple generic and certificate leaf[subject.O] = \"";
constexpr std::string_view kMakerRequirementEnd =
    "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and notarized";

// What a -R requirement asks of the signer.
struct Requirement {
  std::optional<std::string> team;
  std::optional<std::string> organisation;
  // A Developer ID Application certificate, notarized.
  bool developer_id = false;
};

int usage() {
  std::fputs(
      "Usage: codesign --verify [--deep] [--strict] [--check-notarization] [-R <requirement>] [--verbose] <path>...\n"
      "       codesign -d [--verbose[=N]] <path>...\n",
      stderr);
  return 2;
}

// The requirement's demands; none for a text that is neither form.
std::optional<Requirement> parse_requirement(std::string_view requirement) {
  if (requirement.starts_with(kTeamRequirementStart) && requirement.ends_with("\"")) {
    std::string_view team =
        requirement.substr(kTeamRequirementStart.size(), requirement.size() - kTeamRequirementStart.size() - 1);
    if (team.size() != 10) return std::nullopt;
    for (char c : team)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return Requirement{std::string(team), std::nullopt, false};
  }
  if (requirement.starts_with(kMakerRequirementStart) && requirement.ends_with(kMakerRequirementEnd) &&
      requirement.size() > kMakerRequirementStart.size() + kMakerRequirementEnd.size()) {
    std::string_view organisation =
        requirement.substr(kMakerRequirementStart.size(),
                           requirement.size() - kMakerRequirementStart.size() - kMakerRequirementEnd.size());
    if (organisation.find('"') != std::string_view::npos) return std::nullopt;
    return Requirement{std::nullopt, std::string(organisation), true};
  }
  return std::nullopt;
}

void report(const std::string& path, const zorvik::Error& e) {
  std::fprintf(stderr, "%s: %s\n", path.c_str(), e.message().c_str());
  for (const auto& cause : e.causes()) std::fprintf(stderr, "%s\n", cause.c_str());
}

std::string identifier(const std::string& path) {
  std::string name = std::filesystem::path(path).lexically_normal().filename().string();
  if (name.empty()) name = std::filesystem::path(path).lexically_normal().parent_path().filename().string();
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

int display(const std::string& path) {
  auto described = cs::describe(path, cs::build_trust());
  if (!described) {
    report(path, described.error());
    return 1;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  std::fprintf(stderr, "Executable=%s\nIdentifier=%s\nFormat=%s\n", (ec ? path : absolute.string()).c_str(),
               identifier(path).c_str(), described->kind == cs::Kind::bundle ? "bundle" : "generic");
  if (described->signer) {
    std::fprintf(stderr, "Authority=%s\nTeamIdentifier=%s\n", described->signer->authority.c_str(),
                 described->signer->team.c_str());
  } else {
    std::fputs("Signature=untrusted key\nTeamIdentifier=not set\n", stderr);
  }
  return 0;
}

struct VerifyOptions {
  std::optional<Requirement> requirement;
  bool notarization = false;
  bool verbose = false;
};

int verify(const std::string& path, const VerifyOptions& o) {
  auto verified = cs::verify(path, cs::build_trust());
  if (!verified) {
    report(path, verified.error());
    return 1;
  }
  if (o.verbose)
    std::fprintf(stderr, "%s: valid on disk\n%s: satisfies its Designated Requirement\n", path.c_str(), path.c_str());
  const auto& signer = verified->signer;
  if (o.requirement && o.requirement->team && signer.team != *o.requirement->team) {
    std::fprintf(stderr, "%s: does not satisfy the requirement: signed by team %s, not %s\n", path.c_str(),
                 signer.team.c_str(), o.requirement->team->c_str());
    return 3;
  }
  if (o.requirement && o.requirement->organisation && signer.organisation != *o.requirement->organisation) {
    std::fprintf(stderr, "%s: does not satisfy the requirement: signed by organisation \"%s\", not \"%s\"\n",
                 path.c_str(), signer.organisation.c_str(), o.requirement->organisation->c_str());
    return 3;
  }
  if (o.requirement && o.requirement->developer_id && !cs::is_developer_id_application(signer.authority)) {
    std::fprintf(stderr,
                 "%s: does not satisfy the requirement: signed by \"%s\", not a notarized Developer ID Application\n",
                 path.c_str(), signer.authority.c_str());
    return 3;
  }
  if (o.requirement && o.verbose) std::fprintf(stderr, "%s: explicit requirement satisfied\n", path.c_str());
  if (o.notarization && !cs::is_developer_id_application(signer.authority)) {
    std::fprintf(stderr, "%s: notarization check failed: signed by \"%s\", not a Developer ID Application\n",
                 path.c_str(), signer.authority.c_str());
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Mode { none, verify, display } mode = Mode::none;
  VerifyOptions options;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto set_mode = [&](Mode m) {
      bool ok = mode == Mode::none || mode == m;
      mode = m;
      return ok;
    };
    if (arg == "--verify" || arg == "-v") {
      if (!set_mode(Mode::verify)) return usage();
    } else if (arg == "-d" || arg == "--display") {
      if (!set_mode(Mode::display)) return usage();
    } else if (arg == "--deep" || arg == "--strict") {
      // One sealed list covers every entry of a bundle, nested code included,
      // and every check is strict.
    } else if (arg == "--check-notarization") {
      options.notarization = true;
    } else if (arg == "--verbose" || arg.starts_with("--verbose=")) {
      options.verbose = true;
    } else if (arg == "-R") {
      if (i + 1 >= argc || options.requirement) return usage();
      options.requirement = parse_requirement(argv[++i]);
      if (!options.requirement) {
        std::fprintf(stderr,
                     "codesign: unsupported requirement: %s\n"
                     "the requirements understood are =anchor apple generic and certificate "
                     "leaf[subject.OU] = \"<team identifier>\" and =anchor apple generic and certificate "
                     "leaf[subject.O] = \"<organisation>\" and certificate "
                     "leaf[field.1.2.840.113635.100.6.1.13] exists and notarized\n",
                     argv[i]);
        return 2;
      }
    } else if (!arg.empty() && arg.front() == '-') {
      std::fprintf(stderr, "codesign: unrecognized option %s\n", argv[i]);
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (mode == Mode::none || paths.empty()) return usage();
  if (mode == Mode::display && (options.requirement || options.notarization)) return usage();
  int status = 0;
  for (const auto& path : paths) {
    int s = mode == Mode::display ? display(path) : verify(path, options);
    if (s > status) status = s;
  }
  return status;
}
