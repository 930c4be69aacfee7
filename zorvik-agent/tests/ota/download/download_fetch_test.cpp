// The verified artefact fetch against a real loopback HTTPS server and a real
// state.db: resumable chunked downloads with planned faults, whole downloads,
// cache reuse, and the block checks under organisation keys and under
// code-signing trust. Files, chunk digests, Merkle roots and signatures are
// made here as the cloud makes them, independently of the code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "ota/download/fetch.hpp"
#include "ota/state/state_store.hpp"
#include "support/codesign_fixture.hpp"
#include "testing/env.hpp"
#include "testing/https_server.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "trust/codesign/error.hpp"

namespace {

using namespace zorvik_agent::ota::download;
namespace store = zorvik_agent::ota::state;
namespace signing = zorvik_agent::trust::signing;
namespace codesign = zorvik_agent::trust::codesign;
namespace fx = zorvik_agent::testing;
namespace zt = zorvik::testing;
using zorvik::Json;
using zorvik_agent::ota::manifest::ArtifactBlock;
using zorvik_agent::trust::signing::ArtifactSignature;

using zorvik::testing::must;

std::string sha(std::string_view bytes) {
  return zt::TestSigner::digest(bytes);
}
std::string hex(std::string_view bytes) {
  return zorvik::hex_lower(bytes);
}
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
using zorvik::testing::read_all;
void write_at(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The Merkle root as the cloud builds it: a parent is the SHA-256 of its two
// children, a last node without a partner is paired with itself.
std::string merkle_root(std::vector<std::string> level) {
  while (level.size() > 1) {
    std::vector<std::string> up;
    for (std::size_t i = 0; i < level.size(); i += 2)
      up.push_back(sha(level[i] + (i + 1 < level.size() ? level[i + 1] : level[i])));
    level = std::move(up);
  }
  return level.front();
}

constexpr std::uint64_t kChunk = 4096;
constexpr int kChunks = 10;
constexpr std::uint64_t kSize = (kChunks - 1) * kChunk + 1000;  // a short last chunk

std::uint64_t offset_of(int index) {
  return static_cast<std::uint64_t>(index) * kChunk;
}

// An artefact and what the cloud signs about it.
struct Artefact {
  std::string id;
  std::shared_ptr<const std::string> bytes;
  std::string digest;  // 32 bytes
  std::string root;    // 32 bytes
  Json manifest;       // the chunk manifest, its root signed by the platform key
};

Artefact make_artefact(const zt::TestSigner& platform, const std::string& id) {
  std::string bytes(kSize, '\0');
  const std::size_t seed = std::hash<std::string>{}(id);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + seed + i / 97) % 251);
  Artefact a;
  a.id = id;
  a.digest = sha(bytes);
  std::vector<std::string> leaves;
  Json chunks = Json::array();
  for (int i = 0; i < kChunks; ++i) {
    const std::uint64_t size = std::min(kChunk, kSize - offset_of(i));
    leaves.push_back(sha(std::string_view(bytes).substr(offset_of(i), size)));
    chunks.push_back({{"index", i}, {"offset", offset_of(i)}, {"size", size}, {"sha256", hex(leaves.back())}});
  }
  a.root = merkle_root(leaves);
  a.manifest = {{"artifact_id", id},
                {"total_size", kSize},
                {"chunk_size", kChunk},
                {"chunks", chunks},
                {"merkle_root", hex(a.root)},
                {"signatures",
                 {{{"role", "platform"},
                   {"key_fingerprint", platform.fingerprint()},
                   {"subject", "merkle_root"},
                   {"signature", must(platform.sign_digest_hex(a.root))}}}}};
  a.bytes = std::make_shared<const std::string>(std::move(bytes));
  return a;
}

signing::TrustKey trust_key(const zt::TestSigner& signer, std::string role = "platform") {
  return zorvik_agent::testing::role_key(signer, std::move(role));
}

signing::TrustSet trust_of(std::vector<signing::TrustKey> keys) {
  signing::TrustSet t;
  t.keys = std::move(keys);
  return t;
}

std::shared_ptr<HttpsDownloader> downloader_for(const zt::HttpsServer& server) {
  HttpsDownloaderOptions options;
  options.ca_file = server.ca_cert_path().string();
  return must(HttpsDownloader::create(options));
}

class FetchTest : public ::testing::Test {
 protected:
  zt::TempDir dir;
  std::shared_ptr<store::OtaStateStore> db = must(store::OtaStateStore::open(dir.path() / "state.db"));
  std::unique_ptr<zt::HttpsServer> server = must(zt::HttpsServer::start());
  std::shared_ptr<HttpsDownloader> downloader = downloader_for(*server);
  zt::TestSigner platform = must(zt::TestSigner::generate());
  signing::TrustSet trust = trust_of({trust_key(platform)});
  std::filesystem::path staging = dir.path() / "staging";

  std::string url(const Artefact& a) const { return server->url("/artefacts/" + a.id); }
  void serve(const Artefact& a, zt::ServedFile file = {}) {
    file.content = a.bytes;
    server->handle("GET", "/artefacts/" + a.id, zt::serve_file(std::move(file)));
  }

  // Signed over the Merkle root, with the manifest inline or not.
  ArtifactBlock chunked_block(const Artefact& a, bool inline_manifest = true) const {
    ArtifactBlock b;
    b.artifact_id = a.id;
    b.file_name = "tool.bin";
    b.sha256 = hex(a.digest);
    b.signatures = {{"platform", platform.fingerprint(), "merkle_root", must(platform.sign_digest_hex(a.root))}};
    if (inline_manifest) b.chunk_manifest = a.manifest;
    return b;
  }
  // Signed over the whole file's digest.
  ArtifactBlock whole_block(const Artefact& a) const {
    ArtifactBlock b = chunked_block(a, false);
    b.signatures = {{"platform", platform.fingerprint(), "object_sha256", must(platform.sign_digest_hex(a.digest))}};
    return b;
  }

  zorvik::Result<FetchedArtifact> fetch(const ArtifactBlock& block, std::string_view from,
                                        std::optional<std::string_view> session = std::nullopt) {
    return download_verified_artifact_for_session(*downloader, *db, trust, staging, block, from, false, session);
  }

  // The chunk each request asked for (-1: a request without a range).
  std::vector<int> chunk_requests() const {
    std::vector<int> out;
    for (const auto& r : server->requests())
      out.push_back(r.range() ? static_cast<int>(r.range()->first / kChunk) : -1);
    return out;
  }
  std::set<std::int32_t> progress(const Artefact& a) const { return must(db->list_verified_chunks(a.id)); }
  std::optional<store::StagedArtifactRow> staged(const Artefact& a) const {
    return must(db->get_staged_artifact(hex(a.digest)));
  }
};

std::vector<int> indexes(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(FetchTest, AFailedChunkKeepsTheRowsBeforeItAndARestartFetchesOnlyWhatIsMissing) {
  const Artefact a = make_artefact(platform, "artifact-restart");
  serve(a, {.faults = {{.first_byte = offset_of(5), .status = 500}}});
  auto failed = fetch(chunked_block(a), url(a));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(),
            "download chunk 5 offset 20480 size 4096: range download: HTTP 500 Internal Server Error");
  EXPECT_EQ(progress(a), (std::set<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(staged(a));
  EXPECT_EQ(chunk_requests(), indexes(0, 5));

  // Chunk 3 is damaged on disk before the restart.
  const auto file = staging / hex(a.digest);
  write_at(file, offset_of(3) + 17, "damage");
  serve(a);
  server->clear_requests();
  ArtifactBlock block = chunked_block(a);
  block.sha256 = upper(block.sha256);
  auto done = fetch(block, url(a), "deploy-1");
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(chunk_requests(), (std::vector<int>{3, 5, 6, 7, 8, 9}));

  // The file named by the lower-case digest, no progress rows, a staged row and a pin.
  EXPECT_EQ(done->path, file);
  EXPECT_EQ(done->digest, a.digest);
  EXPECT_TRUE(read_all(file) == *a.bytes);
  EXPECT_TRUE(progress(a).empty());
  auto row = staged(a);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->artifact_id, a.id);
  EXPECT_EQ(row->path, file.string());
  EXPECT_EQ(row->size_bytes, static_cast<std::int64_t>(kSize));
  EXPECT_TRUE(row->gc_protected);
  EXPECT_TRUE(zorvik::parse_rfc3339(row->verified_at)) << row->verified_at;
  auto conn = must(zorvik::sqlite::Database::open(dir.path() / "state.db"));
  auto pins = must(conn.prepare("SELECT deployment_id, sha256 FROM ota_staged_session_pins"));
  ASSERT_TRUE(must(pins.step()));
  EXPECT_EQ(must(pins.column<std::string>(0)), "deploy-1");
  EXPECT_EQ(must(pins.column<std::string>(1)), hex(a.digest));
  EXPECT_FALSE(must(pins.step()));
}

TEST_F(FetchTest, ChunkAnswersOfTheWrongLengthOrDigestAreTriedThreeTimes) {
  struct Case {
    std::string name;
    zt::ServedFile served;
    int chunk;          // the chunk the fault is on
    int requests;       // for that chunk
    std::string error;  // empty: the fetch succeeds
  };
  const std::uint64_t c2 = offset_of(2);
  std::vector<Case> cases = {
      {"wrong-once", {.faults = {{.first_byte = c2, .attempts = {0}, .wrong_bytes = true}}}, 2, 2, ""},
      {"wrong-twice", {.faults = {{.first_byte = c2, .attempts = {0, 1}, .wrong_bytes = true}}}, 2, 3, ""},
      {"wrong-thrice", {.faults = {{.first_byte = c2, .wrong_bytes = true}}}, 2, 3, "chunk 2 sha256 mismatch"},
      {"whole-file-for-a-range", {.ranges = zt::RangeAnswer::whole}, 0, 3, "chunk 0 size mismatch: got 4097 want 4096"},
      // A read that fails is a failed request: no further attempt.
      {"cut-short", {.faults = {{.first_byte = c2, .cut_after = 100}}}, 2, 1, "download chunk 2 offset 8192 size 4096"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Artefact a = make_artefact(platform, c.name);
    serve(a, c.served);
    server->clear_requests();
    auto got = fetch(chunked_block(a), url(a));
    auto asked = chunk_requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), c.chunk), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(asked.size(), static_cast<std::size_t>(kChunks + c.requests - 1));
      EXPECT_TRUE(read_all(got->path) == *a.bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    const auto before = indexes(0, c.chunk - 1);
    EXPECT_EQ(progress(a), (std::set<std::int32_t>(before.begin(), before.end())));
    EXPECT_FALSE(staged(a));
  }
}

TEST_F(FetchTest, AManifestNotCarriedInlineIsFetchedFromTheArtefactUrl) {
  const Artefact a = make_artefact(platform, "artifact-remote-manifest");
  serve(a, {.unranged_body = a.manifest.dump()});
  auto got = fetch(chunked_block(a, false), url(a));
  ASSERT_TRUE(got) << got.error().render();
  auto expected = indexes(0, kChunks - 1);
  expected.insert(expected.begin(), -1);
  EXPECT_EQ(chunk_requests(), expected);
  EXPECT_TRUE(read_all(got->path) == *a.bytes);

  // A manifest is held whole, so a longer one than 4 MiB is refused.
  const Artefact big = make_artefact(platform, "artifact-huge-manifest");
  serve(big, {.unranged_body = std::string((std::size_t{4} << 20) + 1, ' ')});
  auto refused = fetch(chunked_block(big, false), url(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "fetch chunk manifest: " + url(big) + ": download: the body of " + url(big) +
                                          " is longer than 4194304 bytes");
}

TEST_F(FetchTest, WholeDownloadsAndCacheReuse) {
  const Artefact a = make_artefact(platform, "artifact-whole");
  const auto block = whole_block(a);
  serve(a, {.faults = {{.attempts = {0}, .cut_after = 5000}}});
  auto cut = fetch(block, url(a));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "read download body: " + url(a));
  EXPECT_FALSE(staged(a));

  auto got = fetch(block, url(a));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(got->path, staging / hex(a.digest));
  EXPECT_TRUE(read_all(got->path) == *a.bytes);
  auto row = staged(a);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->gc_protected);  // no session, no pin

  // A cache hit sends no request, not even for a URL that would be refused.
  server->clear_requests();
  auto hit = fetch(block, "http://127.0.0.1:9/never");
  ASSERT_TRUE(hit) << hit.error().render();
  EXPECT_EQ(hit->path, got->path);
  EXPECT_TRUE(server->requests().empty());

  // A staged file with other content, or none at all, is downloaded again.
  write_at(got->path, 10, "other");
  ASSERT_TRUE(fetch(block, url(a)));
  EXPECT_TRUE(read_all(got->path) == *a.bytes);
  std::filesystem::remove(got->path);
  ASSERT_TRUE(fetch(block, url(a)));
  EXPECT_TRUE(read_all(got->path) == *a.bytes);
  EXPECT_EQ(chunk_requests(), (std::vector<int>{-1, -1}));

  // A staged file that cannot be read fails the fetch rather than being
  // downloaded again (reading /proc/self/mem from its start fails).
  const Artefact c = make_artefact(platform, "artifact-unreadable");
  serve(c);
  ASSERT_TRUE(db->upsert_staged_artifact({hex(c.digest), c.id, "/proc/self/mem", 0, "", false}));
  server->clear_requests();
  auto unreadable = fetch(whole_block(c), url(c));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read artifact file");
  EXPECT_TRUE(server->requests().empty());

  // A download whose signature does not hold is not staged.
  const Artefact b = make_artefact(platform, "artifact-unsigned");
  serve(b);
  auto forged = whole_block(b);
  forged.signatures[0].signature = must(platform.sign_digest_hex(a.digest));
  auto refused = fetch(forged, url(b));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(staged(b));
}

// The files in the staging folder, by name.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Whatever is wrong with a whole download, nothing of it stays in staging:
// it is written beside the digest's name and takes that name only once
// verified.
TEST_F(FetchTest, AWholeDownloadThatFailsItsCheckLeavesNothingBehind) {
  const Artefact a = make_artefact(platform, "artifact-unverified");
  const Artefact other = make_artefact(platform, "artifact-other");
  HttpsDownloaderOptions capped;
  capped.ca_file = server->ca_cert_path().string();
  capped.max_file_bytes = kSize / 2;
  auto small = must(HttpsDownloader::create(capped));
  struct Case {
    std::string name;
    std::shared_ptr<const std::string> served;
    zt::ServedFile faults;
    DataDownloader* through;
    std::string error;
  } cases[] = {
      {"wrong digest", other.bytes, {}, downloader.get(), "checksum mismatch"},
      {"truncated", a.bytes, {.faults = {{.cut_after = kSize / 3}}}, downloader.get(), "read download body"},
      {"extra bytes",
       std::make_shared<const std::string>(*a.bytes + "tail"),
       {},
       downloader.get(),
       "checksum mismatch"},
      {"over the size cap", a.bytes, {}, small.get(), "is longer than"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.faults.content = c.served;
    server->handle("GET", "/artefacts/" + a.id, zt::serve_file(c.faults));
    auto got = download_verified_artifact_for_session(*c.through, *db, trust, staging, whole_block(a), url(a), false,
                                                      "deploy-1");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().render(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(files_in(staging), std::vector<std::string>{});
    EXPECT_FALSE(staged(a));
  }
  serve(a);
  ASSERT_TRUE(fetch(whole_block(a), url(a)));
  EXPECT_EQ(files_in(staging), std::vector<std::string>{hex(a.digest)});
}

// A chunked file whose chunks all verify but whose whole digest is not the
// block's is removed with its progress.
TEST_F(FetchTest, AChunkedFileThatFailsItsFinalCheckIsRemovedWithItsProgress) {
  const Artefact a = make_artefact(platform, "artifact-final-check");
  const Artefact other = make_artefact(platform, "artifact-named");
  serve(a);
  ArtifactBlock block = chunked_block(a);
  block.sha256 = hex(other.digest);
  auto got = fetch(block, url(a));
  ASSERT_FALSE(got);
  EXPECT_EQ(files_in(staging), std::vector<std::string>{});
  EXPECT_TRUE(progress(a).empty());
}

// What a crash left: "<digest>.part" files in the ota folder and the folders
// directly under it go; everything else stays.
TEST(SweepPartialDownloads, RemovesOnlyUnverifiedWholeDownloads) {
  zt::TempDir dir;
  const auto ota = dir.path() / "ota";
  const std::string digest(64, 'a');
  for (const std::string& rel : {"d-1/" + digest + ".part", "staging/" + digest + ".part", digest + ".part",
                                 "d-1/" + digest, std::string("d-1/tool.part"), "d-1/deeper/" + digest + ".part"})
    dir.write("ota/" + rel, "x");
  EXPECT_EQ(sweep_partial_downloads(ota), 3u);
  EXPECT_EQ(files_in(ota / "d-1"), (std::vector<std::string>{digest, "deeper", "tool.part"}));
  EXPECT_EQ(files_in(ota / "staging"), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(ota / "d-1/deeper" / (digest + ".part")));
  EXPECT_EQ(sweep_partial_downloads(dir.path() / "missing"), 0u);
}

TEST_F(FetchTest, ADigestThatIsNot64HexCharactersTouchesNothing) {
  const Artefact a = make_artefact(platform, "artifact-bad-digest");
  serve(a);
  for (std::string digest :
       {hex(a.digest).substr(1), "../" + hex(a.digest).substr(3), hex(a.digest) + "0", hex(a.digest).substr(1) + "g"}) {
    ArtifactBlock block = whole_block(a);
    block.sha256 = digest;
    auto got = fetch(block, url(a));
    ASSERT_FALSE(got) << digest;
    EXPECT_EQ(got.error().render(), "artifact sha256 is not 64 hex characters") << digest;
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(FetchTest, TwoFetchesOfOneArtefactRunOneAfterTheOther) {
  const Artefact a = make_artefact(platform, "artifact-twice");
  serve(a);
  // Signed over the root for the download and over the digest for reuse.
  ArtifactBlock block = chunked_block(a);
  block.signatures.push_back(whole_block(a).signatures.front());
  zorvik::Result<FetchedArtifact> results[2];
  {
    std::jthread first([&] { results[0] = fetch(block, url(a), "deploy-a"); });
    std::jthread second([&] { results[1] = fetch(block, url(a), "deploy-b"); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(read_all(r->path) == *a.bytes);
  }
  // The one that came second found the first one's staged copy.
  EXPECT_EQ(chunk_requests().size(), static_cast<std::size_t>(kChunks));
}

TEST(VerifyArtifactBlock, OrganisationKeys) {
  auto platform = must(zt::TestSigner::generate());
  auto ops = must(zt::TestSigner::generate());
  const std::string digest = sha("artefact bytes");
  auto signature = [&](const zt::TestSigner& by, std::string role, std::string subject) {
    return ArtifactSignature{std::move(role), by.fingerprint(), std::move(subject), must(by.sign_digest_hex(digest))};
  };
  struct Case {
    const char* name;
    std::vector<ArtifactSignature> signatures;
    std::vector<std::string> roles;  // the policy's
    std::string error;               // empty: accepted
  };
  const Case cases[] = {
      {"platform over the digest", {signature(platform, "platform", "object_sha256")}, {"platform"}, ""},
      {"merkle_root signatures are not counted",
       {signature(platform, "platform", "merkle_root")},
       {"platform"},
       "missing required signature for role platform subject object_sha256"},
      {"no signatures", {}, {"platform"}, "artifact signatures are required"},
      {"another subject",
       {signature(platform, "platform", "object_sha256"), signature(platform, "platform", "publisher")},
       {"platform"},
       "unsupported artifact signature subject: publisher"},
      {"a required role missing",
       {signature(platform, "platform", "object_sha256")},
       {"platform", "ops"},
       "missing required signature for role ops subject object_sha256"},
      {"both roles",
       {signature(platform, "platform", "object_sha256"), signature(ops, "ops", "object_sha256")},
       {"platform", "ops"},
       ""},
  };
  for (const auto& c : cases) {
    auto trust = trust_of({trust_key(platform), trust_key(ops, "ops")});
    trust.policy.required_roles = c.roles;
    ArtifactBlock block;
    block.sha256 = hex(digest);
    block.signatures = c.signatures;
    auto st = verify_artifact_block(block, digest, trust);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().render();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().render(), c.error) << c.name;
    }
  }
  // The digest must be the block's.
  ArtifactBlock block;
  block.sha256 = hex(digest);
  block.signatures = {signature(platform, "platform", "object_sha256")};
  auto other = verify_artifact_block(block, sha("other"), trust_of({trust_key(platform)}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().render(), "checksum mismatch: got " + hex(sha("other")) + ", want " + hex(digest));
}

// Under code-signing trust the maker's attestation names the Merkle root.
class CodeSigningFetchTest : public FetchTest {
 protected:
  fx::MakerPki maker = must(fx::MakerPki::create("Fetch Test"));

  void SetUp() override { trust.codesign = std::make_shared<codesign::state::CodesignState>(maker.state()); }

  // No role signature: the attestation and the inline manifest carry it.
  ArtifactBlock attested_block(const Artefact& a, std::string root_text) const {
    ArtifactBlock b = chunked_block(a);
    b.signatures.clear();
    b.attestation = must(fx::maker_attestation(maker, hex(a.digest), root_text));
    return b;
  }
};

TEST_F(CodeSigningFetchTest, ChunkedByAttestationAndCheckedAgainOnReuse) {
  const Artefact a = make_artefact(platform, "artifact-attested");
  serve(a);
  const auto block = attested_block(a, hex(a.root));
  auto got = fetch(block, url(a));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(chunk_requests(), indexes(0, kChunks - 1));
  EXPECT_TRUE(verify_cached_artifact_file(block, a.digest, trust, got->path));

  // A cached copy of another size fails the check, and the fetch downloads
  // the artefact again.
  std::filesystem::resize_file(got->path, kSize + 1);
  auto resized = verify_cached_artifact_file(block, a.digest, trust, got->path);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().render(), "cached chunked artifact size differs from signed manifest");
  server->clear_requests();
  ASSERT_TRUE(fetch(block, url(a)));
  EXPECT_EQ(chunk_requests(), indexes(0, kChunks - 1));
  EXPECT_TRUE(read_all(got->path) == *a.bytes);

  // A manifest that names other bytes for chunk 6, under an attestation of
  // its root: the file has the block's digest, but not that chunk.
  ArtifactBlock other_chunk = block;
  Json& m = *other_chunk.chunk_manifest;
  m["chunks"][6]["sha256"] = hex(sha("other bytes"));
  std::vector<std::string> leaves;
  for (const auto& c : m["chunks"]) leaves.push_back(must(zorvik::hex_decode(c["sha256"].get<std::string>())));
  m["merkle_root"] = hex(merkle_root(leaves));
  other_chunk.attestation = must(fx::maker_attestation(maker, hex(a.digest), m["merkle_root"].get<std::string>()));
  auto changed = verify_cached_artifact_file(other_chunk, a.digest, trust, got->path);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().render(), "cached chunk 6 differs from signed manifest");
  ArtifactBlock without_manifest = block;
  without_manifest.chunk_manifest.reset();
  auto bare = verify_cached_artifact_file(without_manifest, a.digest, trust, got->path);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().render(), "chunked cache entry has no inline manifest");
}

TEST_F(CodeSigningFetchTest, TheAttestedRootMustBeTheManifestsRoot) {
  const Artefact a = make_artefact(platform, "artifact-root");
  serve(a);
  struct Case {
    const char* name;
    std::string root_text;
    std::function<void(Json&)> edit;  // of the inline manifest
    std::string fetch_error;
    std::string block_error;
  };
  const std::string mismatch = "SIGNATURE_INVALID: chunk manifest merkle root does not match the attestation";
  const Case cases[] = {
      {"another root", hex(sha("other")), nullptr, mismatch, mismatch},
      {"no attested root", "", nullptr, mismatch, "SIGNATURE_INVALID: chunked artifact has no attested merkle root"},
      // The attestation itself only names lower-case roots.
      {"the root in capitals", upper(hex(a.root)), nullptr, "SIGNATURE_INVALID: merkle_root must be 64 lowercase hex",
       "SIGNATURE_INVALID: merkle_root must be 64 lowercase hex"},
      {"a gap in the manifest", hex(a.root), [](Json& m) { m["chunks"][1]["offset"] = 4097; },
       "chunk manifest has a gap, overlap, or out-of-order chunk at 1",
       "SIGNATURE_INVALID: invalid chunk manifest: chunk manifest has a gap, overlap, or out-of-order chunk at 1"},
  };
  for (const auto& c : cases) {
    auto b = attested_block(a, c.root_text);
    if (c.edit) c.edit(*b.chunk_manifest);
    auto got = fetch(b, url(a));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().render(), c.fetch_error) << c.name;
    auto st = verify_artifact_block(b, a.digest, trust);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().render(), c.block_error) << c.name;
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(staged(a));
}

TEST_F(CodeSigningFetchTest, AnObjectSignatureWithoutRootOrManifestIsAWholeDownload) {
  const Artefact a = make_artefact(platform, "artifact-object");
  serve(a);
  auto block = whole_block(a);
  block.attestation = must(fx::maker_attestation(maker, hex(a.digest), ""));
  auto got = fetch(block, url(a));
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(chunk_requests(), (std::vector<int>{-1}));

  // Without an attestation the block is not signed.
  block.attestation.reset();
  auto unsigned_block = verify_artifact_block(block, a.digest, trust);
  ASSERT_FALSE(unsigned_block);
  EXPECT_EQ(codesign::code_of(unsigned_block.error()), codesign::Code::VantrelSignatureMissing);
}

}  // namespace
