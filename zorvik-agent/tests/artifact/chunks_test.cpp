// Chunk manifests as the cloud writes them: real chunk bytes hashed by the
// test, the Merkle root built by hand from those digests, and the root signed
// by organisation role keys made in the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "artifact/chunks.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/json_round_trip.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"

namespace {

using zorvik_agent::testing::role_key;
using zorvik_agent::testing::role_signature;

using namespace zorvik_agent::artifact::chunks;
using zorvik::testing::must;
using zorvik::testing::outcome;
using zorvik::testing::TestSigner;
using zorvik_agent::trust::signing::ArtifactSignature;
using zorvik_agent::trust::signing::TrustKey;
using zorvik_agent::trust::signing::TrustSet;

// SHA-256 of two 32-byte nodes, left then right.
std::string node(const std::string& left, const std::string& right) {
  return TestSigner::digest(left + right);
}

// A well-formed manifest over `parts`, one chunk each, naming `root_bytes`
// as its root.
ChunkManifest manifest_over(const std::vector<std::string>& parts, const std::string& root_bytes) {
  ChunkManifest m;
  m.artifact_id = "art-1";
  m.chunk_size = parts.empty() ? 0 : parts.front().size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    m.chunks.push_back(ChunkEntry{static_cast<std::int32_t>(i), m.total_size, parts[i].size(),
                                  zorvik::hex_lower(TestSigner::digest(parts[i]))});
    m.total_size += parts[i].size();
  }
  m.merkle_root = zorvik::hex_lower(root_bytes);
  return m;
}

std::vector<std::string> parts_of(std::size_t n) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < n; ++i) parts.push_back("chunk-" + std::to_string(i) + std::string(10, 'a' + i));
  return parts;
}

std::vector<std::string> digests_of(const std::vector<std::string>& parts) {
  std::vector<std::string> d;
  for (const auto& p : parts) d.push_back(TestSigner::digest(p));
  return d;
}

TEST(ChunkManifest, MerkleRootFollowsTheTreeShape) {
  auto d1 = digests_of(parts_of(1));
  auto d2 = digests_of(parts_of(2));
  auto d3 = digests_of(parts_of(3));
  auto d5 = digests_of(parts_of(5));
  struct Case {
    std::size_t chunks;
    std::string root;
  };
  const Case cases[] = {
      {1, d1[0]},  // a single chunk's own digest, unhashed
      {2, node(d2[0], d2[1])},
      {3, node(node(d3[0], d3[1]), node(d3[2], d3[2]))},
      {5, node(node(node(d5[0], d5[1]), node(d5[2], d5[3])), node(node(d5[4], d5[4]), node(d5[4], d5[4])))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    auto parts = parts_of(c.chunks);
    EXPECT_EQ(merkle_root_of(digests_of(parts)), c.root);
    auto m = manifest_over(parts, c.root);
    EXPECT_EQ(must(recompute_merkle_root(m)), c.root);
    // The text of the root may be upper case and padded.
    m.merkle_root = " " + zorvik::hex_lower(c.root) + "\n";
    for (auto& ch : m.merkle_root) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(must(recompute_merkle_root(m)), c.root);
  }
}

TEST(ChunkManifest, StructuralFaultsComeBeforeDigests) {
  const auto parts = parts_of(3);
  const auto good = manifest_over(parts, merkle_root_of(digests_of(parts)));
  ASSERT_TRUE(recompute_merkle_root(good));
  const std::string gap = "chunk manifest has a gap, overlap, or out-of-order chunk at ";

  struct Case {
    const char* name;
    void (*change)(ChunkManifest&);
    std::string error;
  };
  const Case cases[] = {
      {"no chunks",
       [](ChunkManifest& m) {
         m.chunks.clear();
         m.total_size = 0;
       },
       "chunk manifest has no chunks"},
      {"index 1 listed before index 0", [](ChunkManifest& m) { std::swap(m.chunks[0], m.chunks[1]); }, gap + "0"},
      {"index off by one", [](ChunkManifest& m) { m.chunks[2].index = 3; }, gap + "2"},
      {"negative index", [](ChunkManifest& m) { m.chunks[0].index = -1; }, gap + "0"},
      {"offset repeats the previous one", [](ChunkManifest& m) { m.chunks[2].offset = m.chunks[1].offset; }, gap + "2"},
      {"gap between chunks", [](ChunkManifest& m) { m.chunks[1].offset += 1; }, gap + "1"},
      {"empty chunk, offsets still adding up",
       [](ChunkManifest& m) {
         const auto moved = m.chunks[1].size;
         m.chunks[1].size = 0;
         m.chunks[2].offset -= moved;
         m.chunks[2].size += moved;
       },
       gap + "1"},
      {"a gap beside a bad digest reports the gap",
       [](ChunkManifest& m) {
         m.chunks[0].sha256 = "not hex";
         m.chunks[1].offset += 1;
       },
       gap + "1"},
      {"total_size one more", [](ChunkManifest& m) { m.total_size += 1; }, "chunk manifest leaves unsigned bytes"},
      {"total_size one less", [](ChunkManifest& m) { m.total_size -= 1; }, "chunk manifest leaves unsigned bytes"},
      {"total_size one off beside a bad root",
       [](ChunkManifest& m) {
         m.total_size += 1;
         m.merkle_root = "zz";
       },
       "chunk manifest leaves unsigned bytes"},
      {"sizes past 2^64 - 1",
       [](ChunkManifest& m) {
         m.chunks[2].size = UINT64_MAX - m.chunks[2].offset + 1;
         m.total_size = 0;
       },
       "chunk manifest size overflow"},
      {"bad chunk digest", [](ChunkManifest& m) { m.chunks[1].sha256 += "0"; }, "decode chunk sha256 hex"},
      {"root of another length", [](ChunkManifest& m) { m.merkle_root.resize(62); }, "decode merkle_root"},
      {"root of another tree", [](ChunkManifest& m) { std::swap(m.chunks[0].sha256, m.chunks[1].sha256); },
       "merkle root mismatch: recomputed tree does not match signed root"},
      {"chunk_size matching no chunk", [](ChunkManifest& m) { m.chunk_size = 7; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = good;
    c.change(m);
    EXPECT_EQ(outcome(recompute_merkle_root(m)), c.error);
  }

  auto bad_root = good;
  bad_root.merkle_root = std::string(62, 'a');
  auto r = recompute_merkle_root(bad_root);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], "chunk digest must be 32 bytes, got 31");
}

TEST(ChunkManifest, DigestText) {
  const std::string d = zorvik::hex_lower(TestSigner::digest("x"));
  std::string upper = d;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"lower case", d, ""},
      {"upper case", upper, ""},
      {"trailing newline and leading blanks", "  " + d + "\n", ""},
      {"62 digits", d.substr(0, 62), "chunk digest must be 32 bytes, got 31"},
      {"66 digits", d + "00", "chunk digest must be 32 bytes, got 33"},
      {"63 digits", d.substr(0, 63), "decode chunk sha256 hex"},
      {"a letter past f", "g" + d.substr(1), "decode chunk sha256 hex"},
      {"a blank inside", d.substr(0, 32) + " " + d.substr(33), "decode chunk sha256 hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_chunk_digest(c.text);
    EXPECT_EQ(outcome(r), c.error);
    if (r) {
      EXPECT_EQ(*r, TestSigner::digest("x"));
    } else if (c.error == "decode chunk sha256 hex") {
      EXPECT_FALSE(r.error().causes().empty());  // the hex decoder's reason
    }
  }
}

TEST(ChunkManifest, ParsesObjectsAndArrays) {
  const std::string root(64, 'a');
  const std::string sig = R"({"role":"platform","key_fingerprint":"fp","subject":"merkle_root","signature":"00"})";
  auto m = must(parse_chunk_manifest(R"( {"version": 2, "artifact_id": "art", "total_size": 18446744073709551615,
      "chunk_size": 4, "merkle_root": ")" +
                                     root + R"(", "signatures": [)" + sig + R"(],
      "chunks": [{"index": 0, "offset": 0, "size": 4, "sha256": "AB", "version": 1},
                 [1, 4, 18446744073709551611, "cd"]]} )"));
  EXPECT_EQ(m.artifact_id, "art");
  EXPECT_EQ(m.total_size, UINT64_MAX);
  EXPECT_EQ(m.chunk_size, 4u);
  EXPECT_EQ(m.merkle_root, root);
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[0], (ChunkEntry{0, 0, 4, "AB"}));
  EXPECT_EQ(m.chunks[1], (ChunkEntry{1, 4, UINT64_MAX - 4, "cd"}));
  ASSERT_EQ(m.signatures.size(), 1u);
  EXPECT_EQ(m.signatures[0].subject, "merkle_root");

  // What the writer makes reads back the same, also as a whole array.
  zorvik::JsonWriter w;
  m.write(w);
  EXPECT_EQ(must(parse_chunk_manifest(w.text())), m);
  auto as_array = must(parse_chunk_manifest(R"(["art", 8, 4, [[0, 0, 8, "ab"]], ")" + root + R"(", []])"));
  EXPECT_EQ(as_array.total_size, 8u);
  EXPECT_TRUE(as_array.signatures.empty());
}

TEST(ChunkManifest, RefusedTexts) {
  const std::string root(64, 'a');
  auto manifest_with = [&](const std::string& chunk) {
    return R"({"artifact_id":"a","total_size":1,"chunk_size":1,"merkle_root":")" + root +
           R"(","signatures":[],"chunks":[)" + chunk + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string cause;  // found in the reader's error
  };
  const Case cases[] = {
      {"not JSON", "{", ""},
      {"trailing data", manifest_with(R"({"index":0,"offset":0,"size":1,"sha256":"ab"})") + " x", "trailing"},
      {"missing signatures", R"({"artifact_id":"a","total_size":1,"chunk_size":1,"merkle_root":"x","chunks":[]})",
       "missing field `signatures`"},
      {"missing sha256 in a chunk", manifest_with(R"({"index":0,"offset":0,"size":1})"), "missing field `sha256`"},
      {"size given twice", manifest_with(R"({"index":0,"offset":0,"size":1,"size":1,"sha256":"ab"})"),
       "duplicate field `size`"},
      {"negative offset", manifest_with(R"({"index":0,"offset":-1,"size":1,"sha256":"ab"})"), "-1"},
      {"size with a fraction", manifest_with(R"({"index":0,"offset":0,"size":1.5,"sha256":"ab"})"), "invalid type"},
      {"index past 32 bits", manifest_with(R"({"index":2147483648,"offset":0,"size":1,"sha256":"ab"})"), "2147483648"},
      {"signature without subject",
       R"({"artifact_id":"a","total_size":1,"chunk_size":1,"merkle_root":"x","chunks":[],
           "signatures":[{"role":"platform","key_fingerprint":"f","signature":"00"}]})",
       "missing field `subject`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chunk_manifest(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse chunk manifest JSON");
    ASSERT_FALSE(r.error().causes().empty());
    EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().render();
  }
}

class ChunkSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new TestSigner(must(TestSigner::generate()));
    ops_ = new TestSigner(must(TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    delete platform_;
    delete ops_;
  }

  static TrustKey key_of(const TestSigner& s, std::string role) { return role_key(s, std::move(role)); }
  static ArtifactSignature sign(const TestSigner& s, std::string role, const std::string& digest,
                                std::string subject = "merkle_root") {
    return role_signature(s, std::move(role), digest, std::move(subject));
  }

  TrustSet trust() const {
    TrustSet t;
    t.keys = {key_of(*platform_, "platform"), key_of(*ops_, "ops")};
    return t;
  }

  static inline TestSigner* platform_ = nullptr;
  static inline TestSigner* ops_ = nullptr;
};

TEST_F(ChunkSignatures, RootSignedByTheRequiredRoles) {
  const auto parts = parts_of(4);
  const auto root = merkle_root_of(digests_of(parts));
  auto m = manifest_over(parts, root);
  auto with_ops = trust();
  with_ops.policy.required_roles = {"platform", "ops"};

  struct Case {
    const char* name;
    std::vector<ArtifactSignature> signatures;
    TrustSet trust;
    std::string error;
  };
  const Case cases[] = {
      {"platform over the root", {sign(*platform_, "platform", root)}, trust(), ""},
      {"no signatures are required", {}, trust(), "chunk manifest signatures are required"},
      {"platform over the root, ops required",
       {sign(*platform_, "platform", root)},
       with_ops,
       "missing required signature for role ops subject merkle_root"},
      {"both roles", {sign(*ops_, "ops", root), sign(*platform_, "platform", root)}, with_ops, ""},
      {"over the whole-file subject",
       {sign(*platform_, "platform", root, "object_sha256")},
       trust(),
       "missing required signature for role platform subject merkle_root"},
      {"by the ops key for platform",
       {sign(*ops_, "platform", root)},
       trust(),
       "no active trust key for role platform fingerprint " + ops_->fingerprint()},
      {"over another root",
       {sign(*platform_, "platform", TestSigner::digest("other"))},
       trust(),
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.signatures = c.signatures;
    auto r = verify_chunk_manifest(m, c.trust);
    EXPECT_EQ(outcome(r), c.error);
    if (r) {
      EXPECT_EQ(*r, root);
    }
  }

  // A root that does not match fails as such, even when it is signed.
  auto other = m;
  other.merkle_root = zorvik::hex_lower(TestSigner::digest("other"));
  other.signatures = {sign(*platform_, "platform", TestSigner::digest("other"))};
  EXPECT_EQ(outcome(verify_chunk_manifest(other, trust())),
            "merkle root mismatch: recomputed tree does not match signed root");
}

}  // namespace

TEST(ChunkManifest, EachRecordRoundTripsAndRefusesRepeatsWrongNumbersAndMissingMembers) {
  using zorvik::testing::json_member_round_trip;
  const std::string entry = R"({"index":1,"offset":4,"size":18446744073709551615,"sha256":"ab"})";
  zorvik::testing::check_json_records({
      json_member_round_trip<ChunkEntry>(
          "ChunkEntry", entry,
          {{R"({"index":0,"index":1,"offset":0,"size":1,"sha256":"ab"})",
            "duplicate field `index` at line 1 column 12"},
           {R"({"index":0,"offset":0,"size":-1,"sha256":"ab"})",
            "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 30"},
           {R"({"index":0,"offset":0,"sha256":"ab"})", "missing field `size` at line 1 column 36"}}),
      json_member_round_trip<ChunkManifest>(
          "ChunkManifest",
          R"({"artifact_id":"art","total_size":8,"chunk_size":4,"chunks":[)" + entry +
              R"(],"merkle_root":"cc","signatures":[{"role":"platform","key_fingerprint":"fp",)"
              R"("subject":"merkle_root","signature":"00"}]})",
          {{R"({"artifact_id":"a","artifact_id":"b"})", "duplicate field `artifact_id` at line 1 column 20"},
           {R"({"artifact_id":"a","total_size":8.0,"chunk_size":4})",
            "invalid type: floating point `8.0`, expected an unsigned 64-bit integer at line 1 column 33"},
           {R"({"artifact_id":"a","total_size":8,"chunk_size":4,"chunks":[],"merkle_root":"cc"})",
            "missing field `signatures` at line 1 column 80"}}),
  });
}
