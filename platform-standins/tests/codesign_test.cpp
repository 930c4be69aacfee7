// The code-signing stand-ins run as programs: bundles and single files signed
// with the build tree's test keys by zorvik-codesign-sign, then checked by
// codesign and spctl as the helper and the other callers run them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/code_signature.hpp"
#include "testing/env.hpp"

namespace {

namespace fs = std::filesystem;
using zorvik::testing::ProcessResult;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;

#ifdef ZORVIK_CODESIGN_KEY_DIR
const std::string kKeys = ZORVIK_CODESIGN_KEY_DIR;
const std::string kTeamKey = kKeys + "/team-private.pem";
const std::string kDevelopmentKey = kKeys + "/team-development-private.pem";
const std::string kForeignKey = kKeys + "/foreign-private.pem";
const std::string kTeam = ZORVIK_CODESIGN_TEAM_ID;
const std::string kForeignTeam = ZORVIK_CODESIGN_FOREIGN_TEAM_ID;
const std::string kAssistantKey = kKeys + "/assistant-private.pem";

std::string team_requirement(const std::string& team) {
  return "=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

// The requirement a coding tool's maker is checked with.
std::string maker_requirement(const std::string& organisation) {
  return "=anchor apple generic and certificate leaf[subject.O] = \"" + organisation +
         "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and notarized";
}

ProcessResult run(std::vector<std::string> args) {
  RunOptions opts;
  opts.args = std::move(args);
  if (!opts.args[0].starts_with("/")) opts.args[0] = zorvik::testing::bin_path(opts.args[0]).string();
  return zorvik::testing::run_process(opts);
}

void sign(const fs::path& path, const std::string& key) {
  auto r = run({ZORVIK_CODESIGN_SIGN_TOOL, "--key", key, path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// A small app bundle: a program, a plist, a resource and a link inside it.
fs::path make_bundle(const TempDir& dir, const std::string& name = "Sample.app") {
  dir.write(name + "/Contents/Info.plist", "<plist/>\n");
  dir.write(name + "/Contents/Resources/notes.txt", "resource\n");
  fs::create_directories(dir / (name + "/Contents/MacOS"));
  fs::copy_file("/bin/true", dir / (name + "/Contents/MacOS/sample"));
  fs::create_symlink("../Resources/notes.txt", dir / (name + "/Contents/MacOS/notes"));
  return dir / name;
}

struct VerifyCase {
  std::string name;
  std::string key;                                  // the bundle's or file's signer
  bool single_file;                                 // a signed program rather than a bundle
  std::function<fs::path(const fs::path&)> change;  // after signing; gives the path to check
  std::vector<std::string> extra;                   // arguments before the path
  int status;
  std::string message;  // in standard error
};

fs::path unchanged(const fs::path& p) {
  return p;
}

TEST(CodesignVerify, RecomputesTheSealAndChecksTheSigner) {
  const std::vector<VerifyCase> cases = {
      {"signed bundle", kTeamKey, false, unchanged, {}, 0, ""},
      {"signed bundle meeting its team's requirement",
       kTeamKey,
       false,
       unchanged,
       {"-R", team_requirement(kTeam)},
       0,
       ""},
      {"one entry changed",
       kTeamKey,
       false,
       [](const fs::path& b) {
         append(b / "Contents/Resources/notes.txt", "x");
         return b;
       },
       {},
       1,
       "file modified: "},
      {"one entry's mode changed",
       kTeamKey,
       false,
       [](const fs::path& b) {
         fs::permissions(b / "Contents/MacOS/sample", fs::perms::others_exec, fs::perm_options::remove);
         return b;
       },
       {},
       1,
       "Contents/MacOS/sample"},
      {"one entry added",
       kTeamKey,
       false,
       [](const fs::path& b) {
         std::ofstream(b / "Contents/_CodeSignature/extra") << "x";
         return b;
       },
       {},
       1,
       "file added: "},
      {"one entry removed",
       kTeamKey,
       false,
       [](const fs::path& b) {
         fs::remove(b / "Contents/Info.plist");
         return b;
       },
       {},
       1,
       "file missing: "},
      {"a link leaving the bundle",
       kTeamKey,
       false,
       [](const fs::path& b) {
         fs::create_symlink("../../../outside", b / "Contents/Resources/out");
         return b;
       },
       {},
       1,
       "invalid destination for symbolic link in bundle"},
      {"a link leaving the bundle through another link",
       kTeamKey,
       false,
       [](const fs::path& b) {
         fs::create_symlink(".", b / "here");
         fs::create_symlink("here/../elsewhere", b / "away");
         return b;
       },
       {},
       1,
       "invalid destination for symbolic link in bundle"},
      {"the sealed list edited",
       kTeamKey,
       false,
       [](const fs::path& b) {
         append(b / "Contents/_CodeSignature/signature", "4:late 100644 0 - 0:\n");
         return b;
       },
       {},
       1,
       "invalid signature"},
      {"another team under -R",
       kForeignKey,
       false,
       unchanged,
       {"-R", team_requirement(kTeam)},
       3,
       "does not satisfy the requirement"},
      {"an unsupported requirement",
       kTeamKey,
       false,
       unchanged,
       {"-R", "=anchor apple generic and certificate leaf[subject.O] = \"Zorvik Labs\""},
       2,
       "unsupported requirement"},
      {"the maker requirement met by the maker's notarized key",
       kAssistantKey,
       true,
       unchanged,
       {"--check-notarization", "-R", maker_requirement("Anthropic PBC")},
       0,
       ""},
      {"the maker requirement and another organisation's Developer ID",
       kForeignKey,
       true,
       unchanged,
       {"--check-notarization", "-R", maker_requirement("Anthropic PBC")},
       3,
       "signed by organisation \"Foreign Maker\""},
      {"the maker requirement and the organisation's development key",
       kDevelopmentKey,
       true,
       unchanged,
       {"-R", maker_requirement("Zorvik Labs")},
       3,
       "not a notarized Developer ID Application"},
      {"the maker requirement without quotes around the organisation",
       kAssistantKey,
       true,
       unchanged,
       {"-R",
        "=anchor apple generic and certificate leaf[subject.O] = Anthropic PBC and certificate "
        "leaf[field.1.2.840.113635.100.6.1.13] exists and notarized"},
       2,
       "unsupported requirement"},
      {"an unsigned bundle", "", false, unchanged, {}, 1, "code object is not signed at all"},
      {"a single file signed", kTeamKey, true, unchanged, {"-R", team_requirement(kTeam)}, 0, ""},
      {"its byte-for-byte copy",
       kTeamKey,
       true,
       [](const fs::path& f) {
         fs::copy_file(f, f.parent_path() / "copy");
         return f.parent_path() / "copy";
       },
       {},
       0,
       ""},
      {"the same file with one byte changed",
       kTeamKey,
       true,
       [](const fs::path& f) {
         std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
         s.seekp(100);
         s.put('\x7f');
         return f;
       },
       {},
       1,
       "invalid signature"},
      {"an unsigned file", "", true, unchanged, {}, 1, "code object is not signed at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path target;
    if (c.single_file) {
      target = dir / "program";
      fs::copy_file("/bin/true", target);
    } else {
      target = make_bundle(dir);
    }
    if (!c.key.empty()) sign(target, c.key);
    fs::path checked = c.change(target);
    std::vector<std::string> args = {"codesign", "--verify", "--deep", "--strict"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(checked.string());
    auto r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

TEST(CodesignVerify, RefusesAKeyTheBuildDoesNotTrust) {
  TempDir dir;
  auto key = dir / "stray.pem";
  ASSERT_EQ(run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).status, 0);
  auto bundle = make_bundle(dir);
  sign(bundle, key.string());
  auto r = run({"codesign", "--verify", "--deep", "--strict", bundle.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not trusted"), std::string::npos) << r.err;
  // -d still shows the signature, with no team.
  r = run({"codesign", "-d", "--verbose=2", bundle.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nTeamIdentifier=not set\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Authority="), std::string::npos) << r.err;
}

TEST(CodesignDisplay, PrintsTheSignersAuthorityAndTeamLines) {
  TempDir dir;
  auto bundle = make_bundle(dir);
  sign(bundle, kTeamKey);
  auto program = dir / "program";
  fs::copy_file("/bin/true", program);
  sign(program, kForeignKey);

  auto r = run({"codesign", "-d", "--verbose=2", bundle.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nAuthority=Developer ID Application: Zorvik Labs (" + kTeam + ")\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nTeamIdentifier=" + kTeam + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Identifier=Sample\n"), std::string::npos) << r.err;

  r = run({"codesign", "-d", "--verbose=2", program.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\nTeamIdentifier=" + kForeignTeam + "\n"), std::string::npos) << r.err;

  auto unsigned_bundle = make_bundle(dir, "Unsigned.app");
  r = run({"codesign", "-d", "--verbose=2", unsigned_bundle.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("code object is not signed at all"), std::string::npos) << r.err;
}

// Notarization and execution assessment want a Developer ID Application
// authority whatever the team; a modified bundle fails both.
TEST(CodesignAssessment, NotarizationAndSpctlWantDeveloperIdApplication) {
  struct Case {
    std::string name;
    std::string key;
    bool modified;
    int notarization;  // codesign --check-notarization
    int assessment;    // spctl --assess
  };
  const std::vector<Case> cases = {
      {"the team's Developer ID", kTeamKey, false, 0, 0},
      {"a foreign Developer ID", kForeignKey, false, 0, 0},
      {"the team's development authority", kDevelopmentKey, false, 3, 3},
      {"a modified bundle", kTeamKey, true, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto bundle = make_bundle(dir);
    sign(bundle, c.key);
    if (c.modified) append(bundle / "Contents/Info.plist", " ");
    auto notarized = run({"codesign", "--verify", "--strict", "--check-notarization", bundle.string()});
    auto assessed = run({"spctl", "--assess", "--type", "execute", bundle.string()});
    EXPECT_EQ(notarized.status, c.notarization) << notarized.err;
    EXPECT_EQ(assessed.status, c.assessment) << assessed.err;
    if (assessed.status != 0) {
      EXPECT_NE(assessed.err.find(": rejected"), std::string::npos) << assessed.err;
    }
  }
  // Every other question of spctl still has no answer.
  TempDir dir;
  auto bundle = make_bundle(dir);
  sign(bundle, kTeamKey);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"spctl", "--status"}, {"spctl", "--assess", "--type", "install", bundle.string()}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find("no code assessment policy"), std::string::npos) << r.err;
  }
}

TEST(CodesignSingleFile, ASignedProgramStillRunsAndResigningReplacesTheTrailer) {
  TempDir dir;
  auto program = dir / "echo";
  fs::copy_file("/bin/echo", program);
  sign(program, kForeignKey);
  auto once = fs::file_size(program);
  sign(program, kTeamKey);
  EXPECT_EQ(fs::file_size(program), once);
  auto r = run({program.string(), "still", "runs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "still runs\n");
  r = run({"codesign", "--verify", "-R", team_requirement(kTeam), program.string()});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CodesignSign, RefusesABundleWithALinkLeavingIt) {
  TempDir dir;
  auto bundle = make_bundle(dir);
  fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
  auto r = run({ZORVIK_CODESIGN_SIGN_TOOL, "--key", kTeamKey, bundle.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid destination for symbolic link in bundle"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(bundle / "Contents/_CodeSignature/signature"));
}
#endif

TEST(CodesignTrust, ParsesKeysTeamsAuthoritiesAndOrganisationsAndNamesABadLine) {
  const std::string key = std::string(43, 'A') + "=";
  // A line without the organisation, as older trust files hold, still reads.
  auto parsed =
      zorvik_standin::codesign::parse_trust("# keys\n\n" + key + "\tABCDE12345\tDeveloper ID Application: X\tX Corp\n" +
                                            key + "\tABCDE12345\tDeveloper ID Application: X\n");
  ASSERT_TRUE(parsed) << parsed.error().render();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].team, "ABCDE12345");
  EXPECT_EQ((*parsed)[0].authority, "Developer ID Application: X");
  EXPECT_EQ((*parsed)[0].organisation, "X Corp");
  EXPECT_EQ((*parsed)[1].authority, "Developer ID Application: X");
  EXPECT_EQ((*parsed)[1].organisation, "");
  for (const std::string& bad : std::vector<std::string>{
           key + "\tABCDE1234\tA", key + "\tabcde12345\tA", key + "\tABCDE12345\t", key + "\tABCDE12345\tA\t",
           key + "\tABCDE12345\tA\tO\tP", key + " ABCDE12345 A", "AAAA\tABCDE12345\tA"}) {
    auto r = zorvik_standin::codesign::parse_trust("# first\n" + bad + "\n");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();
  }
#ifdef ZORVIK_CODESIGN_KEY_DIR
  // The build's own trust holds the four test keys, each with its organisation.
  const auto& trust = zorvik_standin::codesign::build_trust();
  ASSERT_EQ(trust.size(), 4u);
  EXPECT_EQ(trust[0].organisation, "Zorvik Labs");
  EXPECT_EQ(trust[3].organisation, "Anthropic PBC");
#endif
}

}  // namespace
