#include "common/code_signature.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "common/base64.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"

namespace zorvik_standin::codesign {

extern const std::string_view kBuildTrustText;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "zorvik-code-signature 1\n";
constexpr std::string_view kBundleContext = "zorvik-code-signature bundle 1\n";
constexpr std::string_view kFileContext = "zorvik-code-signature file 1\n";
constexpr std::string_view kTrailerMagic = "ZORVIKCODESIG01\n";
constexpr std::size_t kTrailerFooter = 8 + kTrailerMagic.size();
// Far above any real block (about 150 bytes) or sealed list.
constexpr std::size_t kMaxBlock = 4096;
constexpr std::uintmax_t kMaxSignatureFile = 64u << 20;

class FailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "code signature"; }
  std::string message(int value) const override {
    switch (static_cast<Failure>(value)) {
      case Failure::not_signed:
        return "not signed";
      case Failure::malformed:
        return "malformed signature";
      case Failure::invalid_signature:
        return "invalid signature";
      case Failure::untrusted:
        return "untrusted key";
      case Failure::sealed_changed:
        return "sealed resource changed";
      case Failure::link_outside:
        return "link leaving the bundle";
      case Failure::unsupported:
        return "unsupported file type";
      case Failure::unreadable:
        return "unreadable";
    }
    return "code signature failure";
  }
};

std::unexpected<zorvik::Error> refuse(Failure f, std::string message) {
  return std::unexpected(zorvik::Error(std::move(message), make_error_code(f)));
}

std::unexpected<zorvik::Error> unreadable(std::string what, int err) {
  return std::unexpected(
      zorvik::Error::from_errno(std::move(what), err).with_code(make_error_code(Failure::unreadable)));
}

// The header lines of a signature: the key and the signature bytes.
struct Block {
  std::string public_key;
  std::string signature;
};

std::string block_text(const Block& b) {
  return std::string(kHeader) + "key " + zorvik::base64_encode(b.public_key) + "\nsignature " +
         zorvik::base64_encode(b.signature) + "\n";
}

// Parses the three header lines at the start of `text`; `rest` gets what follows.
zorvik::Result<Block> parse_block(std::string_view text, std::string_view* rest) {
  auto bad = [] { return refuse(Failure::malformed, "the signature does not parse"); };
  if (!text.starts_with(kHeader)) return bad();
  text.remove_prefix(kHeader.size());
  auto field = [&](std::string_view name, std::size_t length) -> std::optional<std::string> {
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ') return std::nullopt;
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto decoded = zorvik::base64_decode(text.substr(name.size() + 1, end - name.size() - 1));
    text.remove_prefix(end + 1);
    if (!decoded || decoded->size() != length) return std::nullopt;
    return decoded;
  };
  auto key = field("key", 32);
  if (!key) return bad();
  auto signature = field("signature", 64);
  if (!signature) return bad();
  if (rest) *rest = text;
  return Block{std::move(*key), std::move(*signature)};
}

bool ed25519_verify(const Block& b, std::string_view message) {
  zorvik::ossl::PkeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(b.public_key.data()), b.public_key.size()));
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(b.signature.data()), b.signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

zorvik::Result<Block> ed25519_sign(const fs::path& private_key, std::string_view message) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(private_key.c_str(), "r"), &std::fclose);
  if (!f) return zorvik::fail(zorvik::Error::from_errno("open " + private_key.string(), errno));
  zorvik::ossl::PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return zorvik::fail(private_key.string() + ": not an Ed25519 private key in PEM");
  Block b;
  b.public_key.resize(32);
  std::size_t length = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(b.public_key.data()), &length) != 1)
    return zorvik::fail("read public key: " + zorvik::ossl::last_error());
  b.signature.resize(64);
  length = 64;
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(b.signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return zorvik::fail("sign: " + zorvik::ossl::last_error());
  return b;
}

// ---- single files ----

using zorvik::UniqueFd;

zorvik::Status read_at(int fd, char* out, std::size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unreadable("read", errno);
    if (got == 0) return refuse(Failure::unreadable, "read: the file ended early");
    out += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return {};
}

// The SHA-256 (raw) of the first `length` bytes of `fd`.
zorvik::Result<std::string> digest_prefix(int fd, std::uint64_t length) {
  zorvik::ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return zorvik::fail("sha-256 unavailable");
  std::vector<char> buffer(1 << 20);
  std::uint64_t at = 0;
  while (at < length) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    ZV_TRY(read_at(fd, buffer.data(), n, static_cast<off_t>(at)));
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    at += n;
  }
  std::string out(32, '\0');
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr);
  return out;
}

// A file's trailer: the block and where the content ends. None when the
// file ends without the trailer's magic.
struct Trailer {
  std::string block;
  std::uint64_t content_size;
};

zorvik::Result<std::optional<Trailer>> read_trailer(int fd, std::uint64_t size) {
  if (size < kTrailerFooter) return std::optional<Trailer>();
  char footer[kTrailerFooter];
  ZV_TRY(read_at(fd, footer, sizeof footer, static_cast<off_t>(size - kTrailerFooter)));
  if (std::string_view(footer + 8, kTrailerMagic.size()) != kTrailerMagic) return std::optional<Trailer>();
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(footer[i]);
  if (length > kMaxBlock || length > size - kTrailerFooter)
    return refuse(Failure::malformed, "the signature trailer does not parse");
  Trailer t{std::string(length, '\0'), size - kTrailerFooter - length};
  ZV_TRY(read_at(fd, t.block.data(), length, static_cast<off_t>(t.content_size)));
  return std::optional<Trailer>(std::move(t));
}

std::string file_message(std::uint64_t size, std::string_view digest) {
  return std::string(kFileContext) + std::to_string(size) + " " + zorvik::hex_lower(digest) + "\n";
}

zorvik::Result<UniqueFd> open_regular(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return unreadable("open " + path.string(), errno);
  return fd;
}

// The block of a signed file and the message it signs, over the content's
// digest.
struct FileSignature {
  Block block;
  std::string message;
};

zorvik::Result<FileSignature> read_file_signature(const fs::path& path) {
  auto fd = ZV_TRY(open_regular(path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable("stat " + path.string(), errno);
  auto trailer = ZV_TRY(read_trailer(fd.get(), static_cast<std::uint64_t>(st.st_size)));
  if (!trailer) return refuse(Failure::not_signed, "code object is not signed at all");
  std::string_view rest;
  auto block = ZV_TRY(parse_block(trailer->block, &rest));
  if (!rest.empty()) return refuse(Failure::malformed, "the signature does not parse");
  auto digest = ZV_TRY(digest_prefix(fd.get(), trailer->content_size));
  return FileSignature{std::move(block), file_message(trailer->content_size, digest)};
}

zorvik::Status sign_file(const fs::path& path, const fs::path& private_key) {
  auto fd = ZV_TRY(open_regular(path, O_RDWR));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return zorvik::fail(zorvik::Error::from_errno("stat", errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  auto trailer = read_trailer(fd.get(), size);
  if (trailer && *trailer) size = (*trailer)->content_size;
  auto digest = ZV_TRY(digest_prefix(fd.get(), size));
  auto block = ZV_TRY(ed25519_sign(private_key, file_message(size, digest)));
  std::string tail = block_text(block);
  std::uint64_t length = tail.size();
  for (int i = 0; i < 8; ++i) tail += static_cast<char>((length >> (8 * i)) & 0xff);
  tail += kTrailerMagic;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    return zorvik::fail(zorvik::Error::from_errno("truncate", errno));
  if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0)
    return zorvik::fail(zorvik::Error::from_errno("seek", errno));
  ZV_TRY(zorvik::write_all(fd.get(), tail));
  if (::fsync(fd.get()) != 0) return zorvik::fail(zorvik::Error::from_errno("fsync", errno));
  return {};
}

// ---- bundles ----

void put_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// One entry of a sealed list: its path and the rest of its line.
struct Entry {
  std::string path;
  std::string line;
};

// The sealed list of the bundle at `root` as it is now, one Entry each,
// sorted by path. A link whose target leaves the bundle ends the walk.
zorvik::Result<std::vector<Entry>> seal(const fs::path& given) {
  // "X.app/" and "X.app/." name the same bundle as "X.app".
  fs::path root = given.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::error_code ec;
  auto canonical_root = fs::canonical(root, ec);
  if (ec) return unreadable("resolve " + root.string(), ec.value());
  std::vector<Entry> entries;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return unreadable("read " + root.string(), ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return unreadable("read " + it->path().string(), ec.value());
    const fs::path& p = it->path();
    std::string relative = p.lexically_relative(root).generic_string();
    if (relative == kSignatureFolder || relative == kSignatureFile) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return unreadable("stat " + p.string(), errno);
    std::string digest = "-";
    std::string target;
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
      auto d = zorvik::sha256_file(p);
      if (!d) return std::unexpected(std::move(d.error()).with_code(make_error_code(Failure::unreadable)));
      digest = zorvik::hex_lower(*d);
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      fs::path t = fs::read_symlink(p, ec);
      if (ec) return unreadable("read link " + p.string(), ec.value());
      target = t.string();
      size = target.size();
      // Where the link leads as the system resolves it, links within included.
      auto resolved = fs::weakly_canonical(p.parent_path() / t, ec);
      auto inside = !ec && !t.is_absolute() && !resolved.lexically_relative(canonical_root).empty() &&
                    *resolved.lexically_relative(canonical_root).begin() != "..";
      if (!inside)
        return refuse(Failure::link_outside, "invalid destination for symbolic link in bundle: " + p.string());
    } else if (!S_ISDIR(st.st_mode)) {
      return refuse(Failure::unsupported, "unsupported file type in bundle: " + p.string());
    }
    Entry e{relative, {}};
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
    e.line = std::string(mode) + " " + std::to_string(size) + " " + digest + " ";
    put_counted(e.line, target);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

std::string list_text(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    put_counted(out, e.path);
    out += ' ';
    out += e.line;
    out += '\n';
  }
  return out;
}

std::optional<std::string_view> take_counted(std::string_view& text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (text.size() - colon - 1 < n) return std::nullopt;
  auto out = text.substr(colon + 1, n);
  text.remove_prefix(colon + 1 + n);
  return out;
}

// The entries of a stored sealed list; none when it does not parse.
std::optional<std::vector<Entry>> parse_list(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    auto path = take_counted(text);
    if (!path || text.empty() || text.front() != ' ') return std::nullopt;
    text.remove_prefix(1);
    // mode, size and digest: three words, then the counted target.
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      at = text.find(' ', at);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    std::string_view line_start = text;
    text.remove_prefix(at);
    auto target = take_counted(text);
    if (!target || text.empty() || text.front() != '\n') return std::nullopt;
    std::size_t line_length = at + std::to_string(target->size()).size() + 1 + target->size();
    out.push_back(Entry{std::string(*path), std::string(line_start.substr(0, line_length))});
    text.remove_prefix(1);
  }
  return out;
}

struct BundleSignature {
  Block block;
  std::string list;
};

zorvik::Result<BundleSignature> read_bundle_signature(const fs::path& root) {
  fs::path file = root / fs::path(kSignatureFile);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refuse(Failure::not_signed, "code object is not signed at all");
    return unreadable("stat " + file.string(), errno);
  }
  if (!S_ISREG(st.st_mode)) return refuse(Failure::malformed, "the signature file is not a regular file");
  auto text = zorvik::read_regular_file(file, kMaxSignatureFile, "signature");
  if (!text) return std::unexpected(std::move(text.error()).with_code(make_error_code(Failure::unreadable)));
  std::string_view rest;
  auto block = ZV_TRY(parse_block(*text, &rest));
  if (!rest.starts_with("\n")) return refuse(Failure::malformed, "the signature does not parse");
  rest.remove_prefix(1);
  return BundleSignature{std::move(block), std::string(rest)};
}

zorvik::Status sign_bundle(const fs::path& root, const fs::path& private_key) {
  auto entries = ZV_TRY(seal(root));
  std::string list = list_text(entries);
  auto block = ZV_TRY(ed25519_sign(private_key, std::string(kBundleContext) + list));
  fs::path folder = root / fs::path(kSignatureFolder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return zorvik::fail(zorvik::Error::from_errno("create " + folder.string(), ec.value()));
  return zorvik::write_file_atomic(root / fs::path(kSignatureFile), block_text(block) + "\n" + list, 0644);
}

// What a path is: a bundle, a single file, or refused (a link, anything else).
zorvik::Result<Kind> kind_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unreadable(path.string(), errno);
  if (S_ISDIR(st.st_mode)) return Kind::bundle;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return refuse(Failure::unsupported, "not a bundle or a regular file");
}

const TrustedKey* find_key(std::span<const TrustedKey> trust, std::string_view public_key) {
  for (const auto& k : trust)
    if (k.public_key == public_key) return &k;
  return nullptr;
}

bool valid_team(std::string_view team) {
  return team.size() == 10 &&
         std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

const std::error_category& failure_category() {
  static const FailureCategory category;
  return category;
}

std::error_code make_error_code(Failure f) {
  return {static_cast<int>(f), failure_category()};
}

std::optional<Failure> failure_of(const zorvik::Error& e) {
  if (e.code().category() != failure_category()) return std::nullopt;
  return static_cast<Failure>(e.code().value());
}

zorvik::Result<std::vector<TrustedKey>> parse_trust(std::string_view text) {
  std::vector<TrustedKey> keys;
  int number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto bad = [&] {
      return zorvik::fail("trust file line " + std::to_string(number) +
                          ": want <base64 Ed25519 key>\\t<team identifier>\\t<authority>[\\t<organisation>]");
    };
    auto tab1 = line.find('\t');
    auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return bad();
    auto tab3 = line.find('\t', tab2 + 1);
    auto key = zorvik::base64_decode(line.substr(0, tab1));
    std::string_view team = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string_view authority = line.substr(tab2 + 1, tab3 == std::string_view::npos ? tab3 : tab3 - tab2 - 1);
    std::string_view organisation = tab3 == std::string_view::npos ? std::string_view() : line.substr(tab3 + 1);
    if (!key || key->size() != 32 || !valid_team(team) || authority.empty()) return bad();
    if (tab3 != std::string_view::npos && (organisation.empty() || organisation.find('\t') != std::string_view::npos))
      return bad();
    keys.push_back(TrustedKey{std::move(*key), std::string(team), std::string(authority), std::string(organisation)});
  }
  return keys;
}

const std::vector<TrustedKey>& build_trust() {
  // The text was checked when the build read it (the stand-ins' tests parse
  // it too); a text that does not parse trusts nothing.
  static const std::vector<TrustedKey> keys = parse_trust(kBuildTrustText).value_or(std::vector<TrustedKey>());
  return keys;
}

bool is_developer_id_application(std::string_view authority) {
  return authority.starts_with("Developer ID Application: ");
}

zorvik::Result<Described> describe(const fs::path& path, std::span<const TrustedKey> trust) {
  auto kind = ZV_TRY(kind_of(path));
  Block block;
  std::string message;
  if (kind == Kind::bundle) {
    auto s = ZV_TRY(read_bundle_signature(path));
    block = std::move(s.block);
    message = std::string(kBundleContext) + s.list;
  } else {
    auto s = ZV_TRY(read_file_signature(path));
    block = std::move(s.block);
    message = std::move(s.message);
  }
  if (!ed25519_verify(block, message))
    return refuse(Failure::invalid_signature, "invalid signature (code or signature have been modified)");
  const auto* signer = find_key(trust, block.public_key);
  return Described{kind, signer ? std::optional<TrustedKey>(*signer) : std::nullopt};
}

zorvik::Result<Verified> verify(const fs::path& path, std::span<const TrustedKey> trust) {
  auto kind = ZV_TRY(kind_of(path));
  if (kind == Kind::file) {
    auto s = ZV_TRY(read_file_signature(path));
    if (!ed25519_verify(s.block, s.message))
      return refuse(Failure::invalid_signature, "invalid signature (code or signature have been modified)");
    const auto* signer = find_key(trust, s.block.public_key);
    if (!signer) return refuse(Failure::untrusted, "the signing key is not trusted");
    return Verified{kind, *signer};
  }
  auto s = ZV_TRY(read_bundle_signature(path));
  if (!ed25519_verify(s.block, std::string(kBundleContext) + s.list))
    return refuse(Failure::invalid_signature, "invalid signature (code or signature have been modified)");
  const auto* signer = find_key(trust, s.block.public_key);
  if (!signer) return refuse(Failure::untrusted, "the signing key is not trusted");
  auto stored = parse_list(s.list);
  if (!stored) return refuse(Failure::malformed, "the sealed list does not parse");
  auto now = ZV_TRY(seal(path));
  if (list_text(now) == s.list) return Verified{kind, *signer};

  std::map<std::string, std::string> sealed;
  for (auto& e : *stored) sealed.emplace(std::move(e.path), std::move(e.line));
  zorvik::Error changed("a sealed resource is missing or invalid", make_error_code(Failure::sealed_changed));
  for (const auto& e : now) {
    auto found = sealed.find(e.path);
    if (found == sealed.end()) {
      changed.caused_by("file added: " + (path / e.path).string());
    } else {
      if (found->second != e.line) changed.caused_by("file modified: " + (path / e.path).string());
      sealed.erase(found);
    }
  }
  for (const auto& [p, line] : sealed) changed.caused_by("file missing: " + (path / p).string());
  return std::unexpected(std::move(changed));
}

zorvik::Status sign(const fs::path& path, const fs::path& private_key) {
  auto kind = ZV_TRY(kind_of(path));
  return kind == Kind::bundle ? sign_bundle(path, private_key) : sign_file(path, private_key);
}

}  // namespace zorvik_standin::codesign
