// The machine fingerprint: one value for every spelling of a UUID, none for
// the placeholders a machine without a real id reports, and the machine id
// file read as a UUID.
#include "session/machine_fingerprint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::lumbra {
namespace {

const std::string kUUID = "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4";
// HMAC-SHA256 of kUUID under the build's key, worked out apart from the
// code: a change of the key or of the algorithm changes every fingerprint.
const std::string kFingerprint = "559dc89bb820a773d6de806cc39695fc84026808332e282d52c76f8484ff71e2";

TEST(MachineFingerprint, EverySpellingOfAUUIDGivesItsOneFingerprint) {
  EXPECT_EQ(MachineFingerprint::key().size(), 34u);
  const std::vector<std::string> spellings{kUUID, "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4",
                                           "  3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4 \n", "\t" + kUUID + "\r\n"};
  for (const auto& spelling : spellings) EXPECT_EQ(MachineFingerprint::of(spelling), kFingerprint) << spelling;
  // Any text of up to 256 bytes has one.
  const auto longest = MachineFingerprint::of(std::string(256, 'a'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 64u);
  EXPECT_EQ(longest->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MachineFingerprint, PlaceholdersAndOverlongTextsHaveNone) {
  const std::vector<std::string> refused{"",
                                         " \n\t",
                                         "00000000-0000-0000-0000-000000000000",
                                         "0",
                                         "-",
                                         " 0000-00 \n",
                                         "uninitialized",
                                         "UNINITIALIZED",
                                         " Uninitialized\n",
                                         std::string(257, 'a')};
  for (const auto& uuid : refused) EXPECT_EQ(MachineFingerprint::of(uuid), std::nullopt) << uuid;
}

TEST(MachineFingerprint, TheMachineIdFileReadsAsAUUID) {
  struct Case {
    std::string content;
    std::optional<std::string> uuid;
  };
  const std::vector<Case> cases{
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", kUUID},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", kUUID},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt},    // 31 digits
      {"3d1219c7c4c5404aaa1f6d2a48adfda40\n", std::nullopt},  // 33
      {"3d1219c7c4c5404aaa1f6d2a48adfdag\n", std::nullopt},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", std::nullopt},
      {" 3d1219c7c4c5404aaa1f6d2a48adfda4\n", std::nullopt},
      {kUUID + "\n", std::nullopt},
      {"uninitialized\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(machineIDAsUUID(c.content), c.uuid) << c.content;

  // This machine's own id, when it has one.
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (!std::getline(file, id)) GTEST_SKIP() << "no /etc/machine-id here";
  EXPECT_EQ(MachineFingerprint::platformUUID(), machineIDAsUUID(id));
}

}  // namespace
}  // namespace zorvik::lumbra
