// verify_block of a vendor-published artefact: the maker's countersignature
// by a release signer under an intermediate under the anchored root, and the
// vendor's publisher signature by a code-signing leaf under the vendor root
// recorded in the trust list. Beside it, bare OpenSSL on the same inputs: the
// five base64 certificates decoded and read with d2i_X509, X509_verify_cert
// of the maker chain now and of the vendor chain at the verification time,
// the SHA-256 of the two signed texts and two ECDSA verifications.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "artifact/attested_block.hpp"
#include "bench_pki.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "ota/manifest/blocks.hpp"
#include "trust/codesign/attestation.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/wire.hpp"

namespace {

namespace crypto = zorvik_agent::trust::codesign::crypto;
namespace wire = zorvik_agent::trust::codesign::wire;
namespace attestation = zorvik_agent::trust::codesign::attestation;
namespace manifest = zorvik_agent::ota::manifest;
using zorvik::ossl::PkeyPtr;
using zorvik::ossl::X509Ptr;

using bench_pki::b64_of;
using bench_pki::der_of;
using bench_pki::die;
using bench_pki::make_cert;
using bench_pki::sign_digest_hex;

std::string utc_text(std::time_t t) {
  char out[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

struct Inputs {
  std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  std::uint64_t verified_at = now - 600;
  std::string digest = crypto::sha256_hex("bench artefact");
  std::string domain = "net.edge";
  std::vector<std::string> maker_chain;  // base64 DER: leaf, intermediate
  std::string maker_root;
  std::vector<std::string> vendor_chain;  // base64 DER: leaf
  std::string vendor_root;
  std::string statement;  // what the vendor signed
  std::string text;       // what the maker signed
  zorvik_agent::trust::codesign::state::CodesignState state;
  zorvik_agent::ota::manifest::ArtifactBlock block;

  Inputs() {
    PkeyPtr root_key(EVP_EC_gen("P-256"));
    PkeyPtr inter_key(EVP_EC_gen("P-256"));
    PkeyPtr leaf_key(EVP_EC_gen("P-256"));
    PkeyPtr vendor_root_key(EVP_EC_gen("P-256"));
    PkeyPtr vendor_leaf_key(EVP_EC_gen("P-256"));
    auto root = make_cert("Bench Maker", nullptr, "Bench Root CA", root_key.get(), nullptr, root_key.get(), true, 1);
    auto inter =
        make_cert("Bench Maker", nullptr, "Bench Signing CA", inter_key.get(), root.get(), root_key.get(), true, 2);
    auto leaf = make_cert("Bench Maker", "vantrel-release-signer", "Bench Release Signer", leaf_key.get(), inter.get(),
                          inter_key.get(), false, 3);
    auto vroot = make_cert("Bench Vendor", nullptr, "Bench Vendor Root", vendor_root_key.get(), nullptr,
                           vendor_root_key.get(), true, 4);
    auto vleaf = make_cert("Bench Vendor", nullptr, "Bench Vendor Signer", vendor_leaf_key.get(), vroot.get(),
                           vendor_root_key.get(), false, 5);
    maker_chain = {b64_of(leaf.get()), b64_of(inter.get())};
    maker_root = b64_of(root.get());
    vendor_chain = {b64_of(vleaf.get())};
    vendor_root = b64_of(vroot.get());

    state.anchors.roots = {maker_root};
    wire::TrustEntry entry;
    entry.type = "public_ca";
    entry.root_cert = vendor_root;
    entry.subject_organization = "Bench Vendor";
    wire::Vendor vendor;
    vendor.id = "bench-vendor";
    vendor.may_sign_domains = {"other.domain", domain};
    vendor.trust = {entry};
    wire::TrustList list;
    list.trust_list_version = 3;
    list.vendors = {vendor};
    state.trust_list = list;

    statement = "vantrel-codesign:publisher:v1\nartifact_sha256=" + digest +
                "\nvendor=bench-vendor\nnode_domain=" + domain + "\n";
    wire::PublisherSignature ps;
    ps.vendor = "bench-vendor";
    ps.algorithm = "ecdsa-p256-sha256";
    ps.signature = sign_digest_hex(vendor_leaf_key.get(), crypto::sha256(statement));
    ps.cert_chain = vendor_chain;

    wire::Attestation a;
    a.format = 1;
    a.publisher = "bench-vendor";
    a.node_domain = domain;
    a.merkle_root = crypto::sha256_hex("merkle");
    a.signed_at = utc_text(static_cast<std::time_t>(now - 60));
    a.publisher_verified_at = utc_text(static_cast<std::time_t>(verified_at));
    auto signature_bytes = zorvik::hex_decode(ps.signature);
    if (!signature_bytes) die("hex");
    auto t = attestation::attestation_text(digest, a.merkle_root, a.publisher, a.node_domain, a.signed_at,
                                           a.publisher_verified_at, crypto::sha256_hex(der_of(vleaf.get())),
                                           crypto::sha256_hex(*signature_bytes));
    if (!t) die(t.error().c_str());
    text = *t;
    a.vantrel.signature = sign_digest_hex(leaf_key.get(), crypto::sha256(text));
    a.vantrel.cert_chain = maker_chain;
    a.publisher_signature = ps;
    block.artifact_id = "bench";
    block.file_name = "bench.pkg";
    block.sha256 = digest;
    block.attestation = a;

    auto check = zorvik_agent::artifact::verify_block(state, block, now);
    if (!check) die(check.error().render().c_str());
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_VerifyBlock(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto r = zorvik_agent::artifact::verify_block(in.state, in.block, in.now);
    if (!r) state.SkipWithError(r.error().render().c_str());
    benchmark::DoNotOptimize(r);
  }
}

X509Ptr parse_b64(const std::string& text) {
  auto der = crypto::b64(text);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

bool chain_ok(X509* leaf, X509* intermediate, X509* root, std::uint64_t at) {
  zorvik::ossl::X509StorePtr store(X509_STORE_new());
  zorvik::ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_add_cert(store.get(), root);
  if (intermediate) sk_X509_push(untrusted, intermediate);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted);
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  bool ok = X509_verify_cert(ctx.get()) == 1;
  sk_X509_free(untrusted);
  return ok;
}

bool signature_ok(X509* cert, const std::string& signed_text, const std::string& signature_hex) {
  auto signature = zorvik::hex_decode(signature_hex);
  std::string digest = crypto::sha256(signed_text);
  zorvik::ossl::MdCtxPtr md(EVP_MD_CTX_new());
  return signature && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

// What OpenSSL alone does with the same inputs: no text is formed or
// checked, and none of the role, usage, organisation, trust-entry,
// fingerprint or revocation rules of ours.
void BM_OpenSslBare(benchmark::State& state) {
  const auto& in = inputs();
  const auto& a = *in.block.attestation;
  for (auto _ : state) {
    X509Ptr leaf = parse_b64(in.maker_chain[0]);
    X509Ptr inter = parse_b64(in.maker_chain[1]);
    X509Ptr root = parse_b64(in.maker_root);
    X509Ptr vleaf = parse_b64(in.vendor_chain[0]);
    X509Ptr vroot = parse_b64(in.vendor_root);
    bool ok = chain_ok(leaf.get(), inter.get(), root.get(), in.now) &&
              chain_ok(vleaf.get(), nullptr, vroot.get(), in.verified_at) &&
              signature_ok(vleaf.get(), in.statement, a.publisher_signature->signature) &&
              signature_ok(leaf.get(), in.text, a.vantrel.signature);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("bare verification failed");
  }
}

BENCHMARK(BM_VerifyBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
