#include "trust/bundle/bundle.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "common/openssl.hpp"
#include "common/text.hpp"
#include "trust/codesign/anchors.hpp"
#include "trust/codesign/chain.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/trust_list.hpp"
#include "trust/signing/anchor_bridge.hpp"

namespace zorvik_agent::trust::bundle {

using codesign::state::CodesignState;
using codesign::wire::Envelope;
using codesign::wire::TrustList;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kBundleKind = "vantrel.trust_bundle";
constexpr std::string_view kSnapshotType = "vantrel.revocation_snapshot.v1";

using X509CrlPtr = std::unique_ptr<X509_CRL, zorvik::ossl::Deleter<X509_CRL_free>>;
using StoredLists = std::vector<std::pair<std::int64_t, Envelope>>;

// A DER CRL that is the whole of `der`; null otherwise.
X509CrlPtr parse_crl(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (crl && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) crl.reset();
  return crl;
}

// Seconds since the epoch (negative before 1970) of a certificate or CRL time.
std::optional<std::int64_t> seconds_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::optional<std::string_view> name_der(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &len) != 1) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(der), len);
}

bool same_name(const X509_NAME* a, const X509_NAME* b) {
  auto da = name_der(a);
  auto db = name_der(b);
  return da && db && *da == *db;
}

// `at` lies within the certificate's validity period (both ends included).
bool valid_at(const X509* cert, std::int64_t at) {
  auto from = seconds_of(X509_get0_notBefore(cert));
  auto until = seconds_of(X509_get0_notAfter(cert));
  return from && until && *from <= at && at <= *until;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t version_of(const CodesignState& state) {
  return state.trust_list ? state.trust_list->trust_list_version : 0;
}

// A rejection: the failure as TRUST_LIST_REJECTED with its own verdict inside.
void reject(BundleOutcome& out, std::string label, const zorvik::Error& failure) {
  out.rejected.push_back({std::move(label), codesign::as_trust_list_rejection(failure)});
}

void reject(BundleOutcome& out, std::string label, codesign::Code inner, std::string detail) {
  out.rejected.push_back(
      {std::move(label), codesign::CodesignError{codesign::Code::TrustListRejected, inner, std::move(detail)}});
}

// The detail of a failure that a step reports as MALFORMED whatever it was.
std::string detail_of(const zorvik::Error& failure) {
  if (auto e = codesign::codesign_error_of(failure)) return e->detail;
  return failure.render();
}

// The lists among the stored rows that verify against `state` and carry
// their row's version, in row order.
std::vector<TrustList> verified_lists(const StoredLists& rows, const CodesignState& state) {
  std::vector<TrustList> out;
  for (const auto& [version, envelope] : rows) {
    auto list = codesign::trust_list::verify_trust_list_envelope(envelope, state);
    if (list && list->trust_list_version == version) out.push_back(std::move(*list));
  }
  return out;
}

void append_revocations(std::vector<codesign::wire::Revocation>& to, const std::vector<TrustList>& lists) {
  for (const auto& list : lists) to.insert(to.end(), list.revocations.begin(), list.revocations.end());
}

Result<CodesignState> uncommitted(TrustStore& store) {
  auto anchors = ZV_TRY(store.codesign_anchors());
  if (!anchors) return CodesignState{};
  CodesignState st;
  st.anchors = std::move(*anchors);
  st.crls = ZV_TRY(store.codesign_crls());
  auto rows = ZV_TRY(store.codesign_trust_lists());
  auto lists = verified_lists(rows, st);
  append_revocations(st.revocations, lists);
  if (!lists.empty()) st.trust_list = std::move(lists.back());
  return st;
}

// The effective version the stored snapshot supports for the verified
// lists: the highest of them, when the snapshot verifies for that list at
// its own issue time; 0 otherwise.
std::int64_t committed_version(const std::optional<Envelope>& snapshot, const StoredLists& rows,
                               const CodesignState& base, const std::vector<TrustList>& lists) {
  if (!snapshot || lists.empty()) return 0;
  const TrustList& newest = lists.back();  // rows come in ascending version
  std::int64_t a = newest.trust_list_version;
  if (a < 1) return 0;
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == a; });
  if (row == rows.end()) return 0;
  auto payload = codesign::crypto::b64(snapshot->payload);
  if (!payload) return 0;
  auto parsed = codesign::wire::RevocationSnapshot::from_json(*payload);
  if (!parsed) return 0;
  auto issued = codesign::chain::unix_time(parsed->issued_at);
  if (!issued) return 0;
  CodesignState st = base;
  st.trust_list = newest;
  append_revocations(st.revocations, lists);
  return verify_revocation_snapshot(*snapshot, st, row->second, *issued) ? a : 0;
}

Result<CodesignState> recompute(TrustStore& store) {
  auto anchors = ZV_TRY(store.codesign_anchors());
  if (!anchors) return CodesignState{};
  CodesignState base;
  base.anchors = std::move(*anchors);
  base.crls = ZV_TRY(store.codesign_crls());
  auto rows = ZV_TRY(store.codesign_trust_lists());
  auto lists = verified_lists(rows, base);
  auto snapshot = ZV_TRY(store.codesign_history_snapshot());
  ZV_TRY(store.set_codesign_effective(committed_version(snapshot, rows, base, lists), lists));
  auto loaded = ZV_TRY(store.load_codesign_state());
  return loaded ? *loaded : CodesignState{};
}

// A trust-list item of a bundle.
struct Item {
  const Envelope* envelope;
  bool historical;
  std::optional<std::int64_t> version;
};

// The historical lists, then the current one, stably sorted by version with
// the unversioned ones last.
std::vector<Item> sorted_items(const codesign::wire::TrustBundle& bundle) {
  std::vector<Item> items;
  for (const auto& e : bundle.trust_lists) items.push_back({&e, true, codesign::trust_list::envelope_version(e)});
  if (bundle.trust_list)
    items.push_back({&*bundle.trust_list, false, codesign::trust_list::envelope_version(*bundle.trust_list)});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (!a.version || !b.version) return a.version.has_value() && !b.version.has_value();
    return *a.version < *b.version;
  });
  return items;
}

// A statement that may contribute CRL issuers: the envelope, its issue time,
// the pool its chain may draw intermediates from and its signer role.
struct IssuerStatement {
  const Envelope* envelope;
  std::uint64_t issued;
  std::vector<std::string> pool;
  codesign::chain::Role role;
};

// The snapshot envelope when it is a well-formed snapshot whose chain and
// signature verify at its own issue time.
std::optional<IssuerStatement> snapshot_statement(const Envelope& envelope, const CodesignState& state,
                                                  const std::vector<std::string>& crl_issuers) {
  if (envelope.payload_type != kSnapshotType) return std::nullopt;
  auto payload = codesign::crypto::b64(envelope.payload);
  if (!payload) return std::nullopt;
  auto snapshot = codesign::wire::RevocationSnapshot::from_json(*payload);
  if (!snapshot) return std::nullopt;
  auto t = codesign::chain::unix_time(snapshot->issued_at);
  if (!t || !codesign::wire::is_timestamp(snapshot->issued_at)) return std::nullopt;
  auto verified = codesign::chain::verify_vantrel_chain(envelope.signer_chain, crl_issuers, state.anchors, {}, *t,
                                                        codesign::chain::Role::ReleaseSigner);
  if (!verified || !codesign::crypto::verify_envelope_signature(envelope, verified->leaf)) return std::nullopt;
  return IssuerStatement{&envelope, *t, crl_issuers, codesign::chain::Role::ReleaseSigner};
}

// Certificate `subject` is revoked at `at` by one of `crls` issued by `issuer`.
bool revoked_by_issuer(const X509* subject, const X509* issuer, const std::vector<std::string>& crls, std::int64_t at) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr) return false;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(subject);
  for (const auto& der : crls) {
    auto crl = parse_crl(der);
    if (!crl || !same_name(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer))) continue;
    if (X509_CRL_verify(crl.get(), key) != 1) continue;
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
      const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
      if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), serial) != 0) continue;
      auto when = seconds_of(X509_REVOKED_get0_revocationDate(r));
      if (when && *when <= at) return true;
    }
  }
  return false;
}

// Every certificate between the leaf and the anchor parses, is valid at
// `at` with its issuer, and is not revoked by a stored CRL of its issuer.
bool path_usable(const std::vector<std::string>& path, const std::vector<std::string>& crls, std::int64_t at) {
  for (std::size_t i = 1; i + 1 < path.size(); ++i) {
    auto cert = codesign::crypto::parse_cert(path[i]);
    auto issuer = codesign::crypto::parse_cert(path[i + 1]);
    if (!cert || !issuer) return false;
    if (!valid_at(cert.get(), at) || !valid_at(issuer.get(), at)) return false;
    if (revoked_by_issuer(cert.get(), issuer.get(), crls, at)) return false;
  }
  return true;
}

}  // namespace

std::mutex& trust_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<std::vector<TrustList>> verified_stored_lists(TrustStore& store, const CodesignState& state) {
  auto rows = ZV_TRY(store.codesign_trust_lists());
  return verified_lists(rows, state);
}

Result<CodesignState> uncommitted_state(TrustStore& store) {
  return uncommitted(store);
}

Result<CodesignState> recompute_effective(TrustStore& store) {
  std::lock_guard lock(trust_mutex());
  return recompute(store);
}

Result<std::string> trust_list_hash(const Envelope& envelope) {
  auto payload = ZV_TRY(codesign::crypto::b64(envelope.payload));
  return codesign::crypto::sha256_hex(payload);
}

Result<codesign::wire::RevocationSnapshot> verify_revocation_snapshot(const Envelope& envelope,
                                                                      const CodesignState& state,
                                                                      const Envelope& effective_envelope,
                                                                      std::uint64_t now) {
  if (envelope.payload_type != kSnapshotType)
    return codesign::fail(codesign::Code::Malformed, "wrong revocation snapshot payload type");
  auto payload = ZV_TRY(codesign::crypto::b64(envelope.payload));
  auto parsed = codesign::wire::RevocationSnapshot::from_json(payload);
  if (!parsed) return codesign::fail(codesign::Code::Malformed, "revocation snapshot: " + detail_of(parsed.error()));
  codesign::wire::RevocationSnapshot snapshot = std::move(*parsed);
  auto issued = ZV_TRY(codesign::chain::unix_time(snapshot.issued_at));
  if (!codesign::wire::is_timestamp(snapshot.issued_at) || issued > now) {
    return codesign::fail(codesign::Code::Malformed, "revocation snapshot issued_at is invalid or in the future");
  }
  constexpr std::string_view kMismatch = "revocation snapshot does not match the effective trust list";
  if (snapshot.trust_list_version != codesign::trust_list::envelope_version(effective_envelope).value_or(0)) {
    return codesign::fail(codesign::Code::VersionConflict, std::string(kMismatch));
  }
  if (ZV_TRY(trust_list_hash(effective_envelope)) != snapshot.trust_list_sha256) {
    return codesign::fail(codesign::Code::VersionConflict, std::string(kMismatch));
  }
  const auto& hashes = snapshot.trust_list_sha256s;
  if (!std::all_of(hashes.begin(), hashes.end(), is_lower_hex64) ||
      std::find(hashes.begin(), hashes.end(), snapshot.trust_list_sha256) == hashes.end()) {
    return codesign::fail(codesign::Code::Malformed, "revocation snapshot has invalid trust-list hashes");
  }
  static const std::vector<std::string> kNone;
  const auto& intermediates = state.trust_list ? state.trust_list->intermediates : kNone;
  auto verified = ZV_TRY(codesign::chain::verify_vantrel_chain(envelope.signer_chain, intermediates, state.anchors,
                                                               state.crls, now, codesign::chain::Role::ReleaseSigner));
  ZV_TRY(codesign::crypto::verify_envelope_signature(envelope, verified.leaf));
  ZV_TRY(codesign::chain::check_revoked(codesign::chain::signer_fingerprints(verified.path), "", state.revocations));
  return snapshot;
}

Result<codesign::wire::RevocationSnapshot> check_history_commitment(const StoredLists& stored,
                                                                    const std::vector<Envelope>& items,
                                                                    const CodesignState& anchor_state,
                                                                    codesign::wire::RevocationSnapshot snapshot) {
  std::set<std::string> committed;
  auto contribute = [&](const Envelope& envelope) {
    auto version = codesign::trust_list::envelope_version(envelope);
    if (!version) return;
    for (const auto& [v, held] : stored) {
      if (v == *version && !(held == envelope)) return;
    }
    if (!codesign::trust_list::verify_trust_list_envelope(envelope, anchor_state)) return;
    if (auto hash = trust_list_hash(envelope)) committed.insert(std::move(*hash));
  };
  for (const auto& row : stored) contribute(row.second);
  for (const auto& envelope : items) contribute(envelope);
  std::set<std::string> named(snapshot.trust_list_sha256s.begin(), snapshot.trust_list_sha256s.end());
  if (committed != named) {
    return codesign::fail(codesign::Code::VersionConflict,
                          "revocation snapshot names missing or invalid trust-list history");
  }
  return snapshot;
}

Result<IssuerSet> trusted_crl_issuers(TrustStore& store, const CodesignState& state, const std::vector<Envelope>& lists,
                                      const std::vector<Envelope>& history, const std::optional<Envelope>& snapshot,
                                      const std::vector<std::string>& crl_issuers, std::int64_t at) {
  IssuerSet out;
  for (const auto& root : state.anchors.roots) out.push_back(ZV_TRY(codesign::crypto::b64(root)));

  CodesignState base;
  base.anchors = state.anchors;
  const std::uint64_t at_secs = at < 0 ? 0 : static_cast<std::uint64_t>(at);

  auto stored = ZV_TRY(store.codesign_trust_lists());
  std::vector<IssuerStatement> statements;
  auto add_list = [&](const Envelope& envelope) {
    auto list = codesign::trust_list::verify_trust_list_envelope(envelope, base);
    if (!list) return;
    auto issued = codesign::chain::unix_time(list->issued_at);
    if (!issued) return;
    std::vector<std::string> pool = list->intermediates;
    pool.insert(pool.end(), crl_issuers.begin(), crl_issuers.end());
    statements.push_back({&envelope, *issued, std::move(pool), codesign::chain::Role::TrustListSigner});
  };
  for (const auto& row : stored) add_list(row.second);
  for (const auto& envelope : lists) add_list(envelope);
  for (const auto& envelope : history) add_list(envelope);
  if (snapshot) {
    if (auto s = snapshot_statement(*snapshot, state, crl_issuers)) statements.push_back(std::move(*s));
  }

  for (const auto& s : statements) {
    auto verified =
        codesign::chain::verify_vantrel_chain(s.envelope->signer_chain, s.pool, state.anchors, {}, at_secs, s.role);
    if (!verified)
      verified =
          codesign::chain::verify_vantrel_chain(s.envelope->signer_chain, s.pool, state.anchors, {}, s.issued, s.role);
    if (!verified || !path_usable(verified->path, state.crls, at)) continue;
    out.insert(out.end(), verified->path.begin() + 1, verified->path.end());
  }

  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status verify_crl(std::string_view crl_der, const IssuerSet& issuers) {
  auto crl = parse_crl(crl_der);
  if (!crl) return codesign::fail(codesign::Code::Malformed, "CRL does not parse");
  auto this_update = seconds_of(X509_CRL_get0_lastUpdate(crl.get()));
  for (const auto& der : issuers) {
    auto issuer = codesign::crypto::parse_cert(der);
    if (!issuer || !same_name(X509_get_subject_name(issuer.get()), X509_CRL_get_issuer(crl.get()))) continue;
    if (!this_update || !valid_at(issuer.get(), *this_update)) continue;
    int critical = 0;
    if (auto* usage =
            static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(issuer.get(), NID_key_usage, &critical, nullptr))) {
      bool crl_sign = ASN1_BIT_STRING_get_bit(usage, 6) == 1;
      ASN1_BIT_STRING_free(usage);
      if (!crl_sign) continue;
    }
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) return {};
  }
  return codesign::fail(codesign::Code::UntrustedSigner, "CRL signature does not verify under a trusted issuer");
}

Result<BundleOutcome> apply_trust_bundle(TrustStore& store, const codesign::wire::TrustBundle& bundle,
                                         std::uint64_t now) {
  std::lock_guard lock(trust_mutex());
  BundleOutcome out;

  // The kind: anything else is refused as a whole.
  if (bundle.kind != kBundleKind) {
    reject(out, "bundle", codesign::Code::Malformed,
           fmt::format("kind {} is not vantrel.trust_bundle", zorvik::quoted(bundle.kind)));
    auto loaded = ZV_TRY(store.load_codesign_state());
    out.effective_version = loaded ? version_of(*loaded) : 0;
    return out;
  }

  // Anchors: a device without them takes them from a bridge, or from nothing.
  auto stored_anchors = ZV_TRY(store.codesign_anchors());
  codesign::wire::AnchorState anchors;
  if (stored_anchors) {
    anchors = std::move(*stored_anchors);
  } else {
    if (!bundle.bridge) return out;
    auto trust = ZV_TRY(store.load_trust_set());
    auto bridged = signing::verify_anchor_bridge(*bundle.bridge, trust, now);
    if (!bridged) {
      reject(out, "bridge", bridged.error());
      return out;
    }
    ZV_TRY(store.set_codesign_anchors(*bridged));
    anchors = std::move(*bridged);
  }

  // Anchor statements, each stored as soon as it is accepted.
  const codesign::wire::AnchorState pre_statement = anchors;
  for (std::size_t i = 0; i < bundle.anchor_statements.size(); ++i) {
    auto applied = codesign::anchors::apply_anchor_statement(bundle.anchor_statements[i], anchors);
    if (!applied) {
      reject(out, fmt::format("anchor_statement[{}]", i), applied.error());
      continue;
    }
    if (!*applied) continue;  // not newer than its role's sequence
    ZV_TRY(store.set_codesign_anchors(**applied));
    anchors = std::move(**applied);
  }

  const CodesignState uncommitted1 = ZV_TRY(uncommitted(store));
  const std::vector<Item> items = sorted_items(bundle);
  std::vector<Envelope> item_envelopes;
  for (const auto& item : items) item_envelopes.push_back(*item.envelope);
  std::optional<CodesignState> pre_recovery;
  if (anchors.recovery_sequence > pre_statement.recovery_sequence) {
    pre_recovery = CodesignState{pre_statement, ZV_TRY(store.codesign_crls()), std::nullopt, {}};
  }

  // CRLs: each one stored when it verifies under issuers traced from the
  // state as it stood before the first of them.
  for (std::size_t i = 0; i < bundle.crls.size(); ++i) {
    const std::string label = fmt::format("crl[{}]", i);
    auto der = codesign::crypto::b64(bundle.crls[i]);
    if (!der) {
      reject(out, label, der.error());
      continue;
    }
    auto crl = parse_crl(*der);
    if (!crl) {
      reject(out, label, codesign::Code::Malformed, "CRL does not parse");
      continue;
    }
    auto this_update = seconds_of(X509_CRL_get0_lastUpdate(crl.get()));
    if (!this_update) {
      reject(out, label, codesign::Code::Malformed, "CRL does not parse");
      continue;
    }
    if (*this_update > 0 && static_cast<std::uint64_t>(*this_update) > now) {
      reject(out, label, codesign::Code::Malformed, "CRL this_update is in the future");
      continue;
    }
    auto issuers_under = [&](const CodesignState& st) {
      return trusted_crl_issuers(store, st, item_envelopes, bundle.crl_issuer_history, bundle.revocation_snapshot,
                                 bundle.crl_issuers, *this_update);
    };
    auto issuers = issuers_under(uncommitted1);
    if (!issuers) {
      reject(out, label, codesign::Code::Malformed, detail_of(issuers.error()));
      continue;
    }
    auto verified = verify_crl(*der, *issuers);
    if (verified) {
      if (auto put = store.put_codesign_crl(*der); !put)
        reject(out, label, codesign::Code::Malformed, put.error().render());
      continue;
    }
    if (!pre_recovery) {
      reject(out, label, verified.error());
      continue;
    }
    // Signed under the roots that a recovery in this bundle replaced: dropped.
    auto old_issuers = issuers_under(*pre_recovery);
    if (!old_issuers) {
      reject(out, label, codesign::Code::Malformed, detail_of(old_issuers.error()));
      continue;
    }
    if (auto again = verify_crl(*der, *old_issuers); !again) reject(out, label, again.error());
  }

  // The effective entry and the snapshot that commits to the history.
  const CodesignState uncommitted2 = ZV_TRY(uncommitted(store));
  const std::int64_t current = version_of(uncommitted2);
  const StoredLists stored = ZV_TRY(store.codesign_trust_lists());
  std::optional<Envelope> effective = bundle.trust_list;
  if (!effective) {
    for (const auto& [v, envelope] : stored) {
      if (v == current) effective = envelope;
    }
  }
  auto finish = [&]() -> Result<BundleOutcome> {
    out.effective_version = version_of(ZV_TRY(recompute(store)));
    return out;
  };
  constexpr std::string_view kSnapshotLabel = "revocation_snapshot";

  if (!bundle.revocation_snapshot) {
    if (!items.empty()) {
      reject(out, std::string(kSnapshotLabel), codesign::Code::VersionConflict,
             "trust-list history requires a signed snapshot");
      return finish();
    }
    auto st = ZV_TRY(recompute(store));
    if (!st.trust_list && !stored.empty()) {
      reject(out, std::string(kSnapshotLabel), codesign::Code::VersionConflict,
             "stored trust-list history has no complete signed commitment");
    }
    out.effective_version = version_of(st);
    return out;
  }
  if (!effective) {
    reject(out, std::string(kSnapshotLabel), codesign::Code::VersionConflict,
           "revocation snapshot has no effective trust list");
    return finish();
  }

  CodesignState anchor_state;
  anchor_state.anchors = uncommitted2.anchors;
  anchor_state.crls = uncommitted2.crls;
  auto effective_version = codesign::trust_list::envelope_version(*effective);
  auto held = std::find_if(stored.begin(), stored.end(),
                           [&](const auto& row) { return effective_version && row.first == *effective_version; });
  if (held != stored.end()) {
    if (!(held->second == *effective) || held->first != current) {
      reject(out, std::string(kSnapshotLabel), codesign::Code::VersionConflict,
             "snapshot's effective list cannot be accepted");
      return finish();
    }
  } else if (auto accepted = codesign::trust_list::accept_trust_list(*effective, uncommitted2, current, now);
             !accepted) {
    reject(out, std::string(kSnapshotLabel), accepted.error());
    return finish();
  }

  auto snapshot = verify_revocation_snapshot(*bundle.revocation_snapshot, uncommitted2, *effective, now);
  if (snapshot) snapshot = check_history_commitment(stored, item_envelopes, anchor_state, std::move(*snapshot));
  if (!snapshot) {
    reject(out, std::string(kSnapshotLabel), snapshot.error());
    return finish();
  }
  const std::set<std::string> snapshot_hashes(snapshot->trust_list_sha256s.begin(), snapshot->trust_list_sha256s.end());

  // The trust lists, each checked against the revocations of every list
  // verified before it.
  std::vector<TrustList> verified = verified_lists(stored, anchor_state);
  StoredLists accepted_pairs;
  for (const auto& item : items) {
    const Envelope& envelope = *item.envelope;
    if (!item.version) {
      reject(out, "trust_list", codesign::Code::Malformed, "trust list has no version");
      continue;
    }
    bool held_equal = false;
    bool held_different = false;
    auto compare = [&](const StoredLists& rows) {
      for (const auto& [v, e] : rows) {
        if (v != *item.version) continue;
        (e == envelope ? held_equal : held_different) = true;
      }
    };
    compare(stored);
    compare(accepted_pairs);
    if (held_equal) continue;
    if (held_different) {
      reject(out, "trust_list", codesign::Code::VersionConflict,
             fmt::format("a different trust list v{} is already held", *item.version));
      continue;
    }
    CodesignState check = anchor_state;
    append_revocations(check.revocations, verified);
    const std::int64_t floor = item.historical || !uncommitted2.trust_list ? 0 : current;
    auto list = codesign::trust_list::accept_trust_list(envelope, check, floor, now);
    if (!list && item.historical && codesign::inner_code_of(list.error()) == codesign::Code::SignerExpired) {
      // A list whose signer has since expired still counts as history the
      // snapshot names; its chain is then judged at its own issue time.
      auto hash = trust_list_hash(envelope);
      if (hash && snapshot_hashes.contains(*hash)) {
        if (auto historical = codesign::trust_list::verify_trust_list_envelope(envelope, check))
          list = std::move(historical);
      }
    }
    if (!list) {
      reject(out, "trust_list", list.error());
      continue;
    }
    accepted_pairs.emplace_back(*item.version, envelope);
    verified.push_back(std::move(*list));
  }

  if (out.rejected.empty()) ZV_TRY(store.put_codesign_history(accepted_pairs, *bundle.revocation_snapshot, verified));
  return finish();
}

}  // namespace zorvik_agent::trust::bundle
