#pragma once
// The one code-signature format of this system: Ed25519 signatures by keys the
// build trusts, read by the codesign and spctl stand-ins and made by the test
// signing tool.
//
// A bundle (a folder) carries its signature in the file
// Contents/_CodeSignature/signature. The signature covers the sealed list of
// every other entry of the bundle, sorted bytewise by relative path, one line
// each:
//   <length>:<path> <mode, octal, type bits included> <size> <sha-256 hex or -> <length>:<link target>\n
// (size is the byte count of a regular file, the target's length for a link,
// 0 for a folder; the digest is that of a regular file's content). The folder
// Contents/_CodeSignature itself and the signature file are not listed; any
// other entry under Contents/_CodeSignature is. The signature file is:
//   zorvik-code-signature 1\n
//   key <base64 of the 32-byte public key>\n
//   signature <base64 of the 64-byte signature>\n
//   \n
//   <the sealed list>
// and the signed message is "zorvik-code-signature bundle 1\n" followed by
// the sealed list.
//
// A single file carries its signature as a trailer after its own bytes, so a
// byte-for-byte copy stays signed and an ELF program still runs:
//   <content> <block> <block length, 8 bytes little-endian> "ZORVIKCODESIG01\n"
// where the block is the three header lines above and the signed message is
// "zorvik-code-signature file 1\n<content size> <content sha-256 hex>\n".
//
// The trust file names the keys a build trusts, one a line (blank lines and
// lines starting with "#" are skipped), fields separated by one tab:
//   <base64 public key>\t<team identifier, 10 letters or digits>\t<authority>\t<organisation>
// for example "...=\tZRVKTEST01\tDeveloper ID Application: Zorvik Labs (ZRVKTEST01)\tZorvik Labs".
// The organisation (the certificate's subject O) may be left out with its
// tab, as in files written before it was kept; such a key names none.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"

namespace zorvik_standin::codesign {

// Why a path is not validly signed; carried as the error's code.
enum class Failure {
  not_signed = 1,     // no signature file or trailer
  malformed,          // a signature that does not parse
  invalid_signature,  // the signature does not verify with its key
  untrusted,          // the key is not in the build's trust
  sealed_changed,     // an entry added, missing or changed since signing
  link_outside,       // a symbolic link pointing outside the bundle
  unsupported,        // neither a folder nor a regular file, or a link given
  unreadable,         // the path or an entry cannot be read
};
const std::error_category& failure_category();
std::error_code make_error_code(Failure f);
// The failure a verification error carries; none for another error.
std::optional<Failure> failure_of(const zorvik::Error& e);

// One key of the trust file.
struct TrustedKey {
  std::string public_key;    // the 32 raw bytes
  std::string team;          // "ZRVKTEST01"
  std::string authority;     // "Developer ID Application: Zorvik Labs (ZRVKTEST01)"
  std::string organisation;  // "Zorvik Labs"; empty when the trust file names none
};

// Parses trust-file text; an error names the line that does not parse.
zorvik::Result<std::vector<TrustedKey>> parse_trust(std::string_view text);
// The keys this build trusts (the trust file named when it was built);
// empty when none was named, so that nothing verifies.
const std::vector<TrustedKey>& build_trust();

// True for an authority that notarization and execution assessment accept.
bool is_developer_id_application(std::string_view authority);

enum class Kind { bundle, file };

// Where a bundle keeps its signature, relative to the bundle.
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kSignatureFile = "Contents/_CodeSignature/signature";

// A verified signature.
struct Verified {
  Kind kind;
  TrustedKey signer;
};

// Checks `path` as the stand-in's `--verify --deep --strict` does: a folder
// is recomputed against its sealed list (nothing unlisted, nothing missing
// or changed, no link leaving it), a regular file against its trailer, and
// the signature against its key, which must be one of `trust`. The error's
// code is a Failure; for sealed_changed its causes name each entry as
// "file added: <path>", "file missing: <path>" or "file modified: <path>".
zorvik::Result<Verified> verify(const std::filesystem::path& path, std::span<const TrustedKey> trust);

// What `-d` shows: the signature's kind and its signer when the key is
// trusted (none for an unknown key). The signature itself must verify over
// what it seals (a bundle's stored list, a file's content); a bundle's
// entries are not walked.
struct Described {
  Kind kind;
  std::optional<TrustedKey> signer;
};
zorvik::Result<Described> describe(const std::filesystem::path& path, std::span<const TrustedKey> trust);

// Signs `path` with the Ed25519 private key in the PEM file `private_key`:
// a folder gets a new signature file (replacing any), a regular file a new
// trailer (replacing any). A bundle holding a link that leaves it is refused.
zorvik::Status sign(const std::filesystem::path& path, const std::filesystem::path& private_key);

}  // namespace zorvik_standin::codesign

template <>
struct std::is_error_code_enum<zorvik_standin::codesign::Failure> : std::true_type {};
