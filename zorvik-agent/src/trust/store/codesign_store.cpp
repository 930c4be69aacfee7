// Code-signing trust data: anchors, revocation lists per issuer, the history
// of signed trust lists, the effective list and its revocations.

#include "trust/store/codesign_store.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::trust {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;
using zorvik::sqlite::Database;
using zorvik::sqlite::Statement;
using namespace trust::codesign;
using zorvik::fail;
using zorvik::sha256_hex;

namespace {

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed DER";
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

// Decimal text without leading zeros; "0" for anything that is not a decimal number.
std::string canonical_decimal(std::string_view text) {
  if (text.empty() || !zorvik::is_valid_utf8(text)) return "0";
  for (char c : text) {
    if (c < '0' || c > '9') return "0";
  }
  auto first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

// Compares two canonical decimal texts as unbounded integers.
int compare_decimal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

Result<std::optional<std::int64_t>> meta_int(Database& db, std::string_view column) {
  auto stmt = ZV_TRY(db.prepare_cached(fmt::format("SELECT {} FROM codesign_meta WHERE id = 1", column)));
  if (!ZV_TRY(stmt.step())) return std::optional<std::int64_t>();
  return stmt.column<std::optional<std::int64_t>>(0);
}

Status upsert_meta(Database& db, std::string_view column, const auto& value) {
  return exec_bound(db,
                    fmt::format("INSERT INTO codesign_meta (id, {0}) VALUES (1, ?1) "
                                "ON CONFLICT(id) DO UPDATE SET {0} = excluded.{0}",
                                column),
                    value);
}

}  // namespace

std::string store::fingerprint(std::string_view cert_b64) {
  auto der = crypto::b64(cert_b64);
  return der ? sha256_hex(*der) : std::string();
}

std::optional<std::string> store::root_key(std::string_view cert_b64) {
  auto der = crypto::b64(cert_b64);
  if (!der) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) return std::nullopt;
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  if (n <= 0) return std::nullopt;
  std::string key(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return key;
}

Status store::write_codesign_effective(Database& db, std::int64_t version,
                                       const std::vector<wire::TrustList>& decoded) {
  ZV_TRY(upsert_meta(db, "effective_trust_list_version", version));
  ZV_TRY(db.exec("DELETE FROM codesign_revocations"));
  auto insert = ZV_TRY(db.prepare_cached(
      "INSERT OR IGNORE INTO codesign_revocations (kind, sha256, effective_from_version, source_version, reason) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const auto& list : decoded) {
    for (const auto& r : list.revocations) {
      ZV_TRY(insert.reset());
      ZV_TRY(insert.bind_all(r.type, r.sha256, r.effective_from_version, list.trust_list_version, r.reason));
      ZV_TRY(insert.run());
    }
  }
  return {};
}

Result<std::optional<wire::AnchorState>> TrustStore::codesign_anchors() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT role, cert_b64 FROM codesign_anchors ORDER BY position"));
  wire::AnchorState st;
  bool any = false;
  while (ZV_TRY(stmt.step())) {
    any = true;
    auto role = ZV_TRY(stmt.column<std::string>(0));
    auto cert = ZV_TRY(stmt.column<std::string>(1));
    if (role == "recovery")
      st.recovery = std::move(cert);
    else
      st.roots.push_back(std::move(cert));
  }
  if (!any) return std::optional<wire::AnchorState>();
  auto seq = ZV_TRY(db_.prepare_cached("SELECT root_sequence, recovery_sequence FROM codesign_meta WHERE id = 1"));
  if (ZV_TRY(seq.step())) {
    st.root_sequence = ZV_TRY(seq.column<std::int64_t>(0));
    st.recovery_sequence = ZV_TRY(seq.column<std::int64_t>(1));
  }
  return std::optional<wire::AnchorState>(std::move(st));
}

Status TrustStore::set_codesign_anchors(const wire::AnchorState& state) {
  ZV_TRY(wire::AnchorState::validate(state));
  return with_tx([&](Database& db) -> Status {
    auto stored_recovery = ZV_TRY(meta_int(db, "recovery_sequence")).value_or(0);
    auto roots_stmt = ZV_TRY(db.prepare_cached("SELECT cert_b64 FROM codesign_anchors WHERE role = 'root'"));
    auto stored_roots = ZV_TRY(query_all(roots_stmt, [](const Statement& s) { return s.column<std::string>(0); }));

    // A recovery that replaced the root key drops the CRLs of the old hierarchy.
    bool drop_crls = false;
    if (state.recovery_sequence > stored_recovery && !stored_roots.empty()) {
      bool key_kept = false;
      for (const auto& old_root : stored_roots) {
        auto old_key = store::root_key(old_root);
        if (!old_key) continue;
        for (const auto& new_root : state.roots) {
          if (store::root_key(new_root) == old_key) key_kept = true;
        }
      }
      drop_crls = !key_kept;
    }

    ZV_TRY(db.exec("DELETE FROM codesign_anchors"));
    auto insert = ZV_TRY(db.prepare_cached(
        "INSERT INTO codesign_anchors (role, fingerprint, cert_b64, position) VALUES (?1, ?2, ?3, ?4)"));
    auto add = [&](std::string_view role, const std::string& cert, std::int64_t position) -> Status {
      ZV_TRY(insert.reset());
      ZV_TRY(insert.bind_all(role, store::fingerprint(cert), cert, position));
      return insert.run();
    };
    for (std::size_t i = 0; i < state.roots.size(); ++i) ZV_TRY(add("root", state.roots[i], std::int64_t(i)));
    if (!state.recovery.empty()) ZV_TRY(add("recovery", state.recovery, std::int64_t(state.roots.size())));
    ZV_TRY(exec_bound(db,
                      "INSERT INTO codesign_meta (id, root_sequence, recovery_sequence) VALUES (1, ?1, ?2) "
                      "ON CONFLICT(id) DO UPDATE SET root_sequence = excluded.root_sequence, "
                      "recovery_sequence = excluded.recovery_sequence",
                      state.root_sequence, state.recovery_sequence));
    if (drop_crls) ZV_TRY(db.exec("DELETE FROM codesign_crls"));
    return {};
  });
}

Result<std::vector<std::string>> TrustStore::codesign_crls() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT crl_b64 FROM codesign_crls ORDER BY issuer_sha256"));
  std::vector<std::string> out;
  while (ZV_TRY(stmt.step())) {
    auto text = ZV_TRY(stmt.column<std::string>(0));
    auto der = crypto::b64(text);
    if (!der) return fail(std::move(der).error().context("stored CRL"));
    out.push_back(std::move(*der));
  }
  return out;
}

Result<bool> TrustStore::put_codesign_crl(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())),
                                                          X509_CRL_free);
  if (!crl) return fail(fmt::format("CRL is unsupported by certificate verifier: {}", zorvik::quoted(openssl_error())));
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("CRL does not parse: trailing bytes after the CRL");
  }
  const unsigned char* name_der = nullptr;
  std::size_t name_len = 0;
  const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
  if (!issuer || X509_NAME_get0_der(issuer, &name_der, &name_len) != 1) {
    return fail(fmt::format("CRL does not parse: {}", openssl_error()));
  }
  std::string issuer_sha256 = sha256_hex(std::string_view(reinterpret_cast<const char*>(name_der), name_len));
  std::string number = "0";
  int crit = 0;
  if (auto* n = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, &crit, nullptr))) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(n, nullptr);
    ASN1_INTEGER_free(n);
    if (!bn) return fail(fmt::format("CRL does not parse: {}", openssl_error()));
    char* dec = BN_bn2dec(bn);
    BN_free(bn);
    if (!dec) return fail(fmt::format("CRL does not parse: {}", openssl_error()));
    number = canonical_decimal(dec);
    OPENSSL_free(dec);
  } else if (crit != -1) {
    return fail("CRL does not parse: malformed CRL number");
  }
  std::string crl_b64 = zorvik::base64_encode(der);
  std::string now = zorvik::rfc3339(zorvik::now());
  return with_tx([&](Database& db) -> Result<bool> {
    auto stmt =
        ZV_TRY(prepare_bound(db, "SELECT crl_number FROM codesign_crls WHERE issuer_sha256 = ?1", issuer_sha256));
    if (ZV_TRY(stmt.step())) {
      auto stored = canonical_decimal(zorvik::sqlite::column_blob(stmt, 0).value_or(""));
      if (compare_decimal(stored, number) >= 0) return false;
    }
    ZV_TRY(
        exec_bound(db,
                   "INSERT INTO codesign_crls (issuer_sha256, crl_number, crl_b64, received_at) "
                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(issuer_sha256) DO UPDATE SET "
                   "crl_number = excluded.crl_number, crl_b64 = excluded.crl_b64, received_at = excluded.received_at",
                   issuer_sha256, number, crl_b64, now));
    return true;
  });
}

Result<std::vector<std::pair<std::int64_t, wire::Envelope>>> TrustStore::codesign_trust_lists() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT version, envelope_json FROM codesign_trust_lists ORDER BY version"));
  std::vector<std::pair<std::int64_t, wire::Envelope>> out;
  while (ZV_TRY(stmt.step())) {
    auto v = ZV_TRY(stmt.column<std::int64_t>(0));
    auto env = ZV_TRY(wire::Envelope::from_json(ZV_TRY(stmt.column<std::string>(1))));
    out.emplace_back(v, std::move(env));
  }
  return out;
}

Result<std::optional<wire::Envelope>> TrustStore::codesign_history_snapshot() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT revocation_snapshot_json FROM codesign_meta WHERE id = 1"));
  if (!ZV_TRY(stmt.step())) return std::optional<wire::Envelope>();
  auto text = ZV_TRY(stmt.column<std::optional<std::string>>(0));
  if (!text) return std::optional<wire::Envelope>();
  auto env = ZV_TRY(with_context(wire::Envelope::from_json(*text), "stored history snapshot"));
  return std::optional<wire::Envelope>(std::move(env));
}

Status TrustStore::put_codesign_history(const std::vector<std::pair<std::int64_t, wire::Envelope>>& lists,
                                        const wire::Envelope& snapshot, const std::vector<wire::TrustList>& decoded) {
  auto snapshot_json = snapshot.to_json();
  std::vector<std::string> envelopes;
  for (const auto& [v, e] : lists) envelopes.push_back(e.to_json());
  std::string now = zorvik::rfc3339(zorvik::now());
  std::int64_t effective = 0;
  for (const auto& d : decoded) effective = std::max(effective, d.trust_list_version);
  return with_tx([&](Database& db) -> Status {
    auto insert = ZV_TRY(db.prepare_cached(
        "INSERT INTO codesign_trust_lists (version, envelope_json, received_at) VALUES (?1, ?2, ?3)"));
    for (std::size_t i = 0; i < lists.size(); ++i) {
      ZV_TRY(insert.reset());
      ZV_TRY(insert.bind_all(lists[i].first, envelopes[i], now));
      ZV_TRY(insert.run());
    }
    ZV_TRY(upsert_meta(db, "revocation_snapshot_json", snapshot_json));
    return store::write_codesign_effective(db, effective, decoded);
  });
}

Status TrustStore::set_codesign_effective(std::int64_t version, const std::vector<wire::TrustList>& decoded) {
  return with_tx([&](Database& db) { return store::write_codesign_effective(db, version, decoded); });
}

Result<std::string> TrustStore::effective_trust_list_sha256() {
  std::optional<std::string> json;
  {
    auto guard = lock();
    auto stmt =
        ZV_TRY(db_.prepare_cached("SELECT t.envelope_json FROM codesign_trust_lists AS t JOIN codesign_meta AS m "
                                  "ON m.id = 1 AND t.version = m.effective_trust_list_version"));
    json = ZV_TRY(query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); }));
  }
  if (!json) return std::string();
  auto env = ZV_TRY(wire::Envelope::from_json(*json));
  auto payload = ZV_TRY(crypto::b64(env.payload));
  return sha256_hex(payload);
}

Result<std::vector<wire::Revocation>> TrustStore::codesign_revocations() {
  auto guard = lock();
  auto stmt = ZV_TRY(
      db_.prepare_cached("SELECT kind, sha256, MIN(effective_from_version), MAX(reason) FROM codesign_revocations "
                         "GROUP BY kind, sha256 ORDER BY kind, sha256"));
  return query_all(stmt, [](const Statement& s) -> Result<wire::Revocation> {
    ColumnReader c(s);
    wire::Revocation r;
    ZV_READ_COL(c, r, type);
    ZV_READ_COL(c, r, sha256);
    ZV_READ_COL(c, r, effective_from_version);
    ZV_READ_COL(c, r, reason);
    return r;
  });
}

Status TrustStore::set_remote_trust_list_version(std::int64_t version) {
  auto guard = lock();
  return upsert_meta(db_, "remote_trust_list_version", version);
}

Result<std::optional<std::int64_t>> TrustStore::remote_trust_list_version() {
  auto guard = lock();
  return meta_int(db_, "remote_trust_list_version");
}

Status TrustStore::mark_enrollment_bundle_applied(std::string_view sha256) {
  auto guard = lock();
  return upsert_meta(db_, "enrollment_bundle_sha256", sha256);
}

Result<bool> TrustStore::enrollment_bundle_applied(std::string_view sha256) {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT enrollment_bundle_sha256 FROM codesign_meta WHERE id = 1"));
  if (!ZV_TRY(stmt.step())) return false;
  auto v = ZV_TRY(stmt.column<std::optional<std::string>>(0));
  return v && *v == sha256;
}

Result<std::shared_ptr<const state::CodesignState>> TrustStore::load_codesign_state() {
  using Out = std::shared_ptr<const state::CodesignState>;
  auto anchors = ZV_TRY(codesign_anchors());
  if (!anchors) return Out();
  auto st = std::make_shared<state::CodesignState>();
  st->anchors = std::move(*anchors);
  st->crls = ZV_TRY(codesign_crls());
  std::int64_t effective = 0;
  {
    auto guard = lock();
    effective = ZV_TRY(meta_int(db_, "effective_trust_list_version")).value_or(0);
  }
  for (const auto& [v, env] : ZV_TRY(codesign_trust_lists())) {
    if (v != effective) continue;
    auto payload = ZV_TRY(crypto::b64(env.payload));
    st->trust_list = ZV_TRY(wire::TrustList::from_json(payload));
    break;
  }
  st->revocations = ZV_TRY(codesign_revocations());
  return Out(std::move(st));
}

}  // namespace zorvik_agent::trust
