// verify_manifest of a 256 KiB signed manifest whose signer chain is a
// release signer under an intermediate under the anchored root, beside bare
// OpenSSL on the same inputs: the base64 certificates decoded and parsed,
// X509_verify_cert from the leaf through the intermediate to the root at the
// same time, and one ECDSA verification of the signature over the SHA-256 of
// the manifest bytes. The canonical form alone is timed as well.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_pki.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "ota/manifest/signature.hpp"
#include "trust/codesign/crypto.hpp"
#include "trust/codesign/wire.hpp"

namespace {

namespace crypto = zorvik_agent::trust::codesign::crypto;
using zorvik::Json;
using zorvik::ossl::PkeyPtr;
using zorvik::ossl::X509Ptr;

using bench_pki::der_of;
using bench_pki::die;
using bench_pki::sign_digest_hex;

// A maker certificate: a CA, or a release signer.
X509Ptr make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  return bench_pki::make_cert("Bench Maker", ca ? nullptr : "vantrel-release-signer", cn, key, issuer, issuer_key, ca,
                              serial);
}

// Components of eight run_process steps each until the signed text reaches
// `size` bytes.
Json manifest_of_size(std::size_t size) {
  Json m = {{"manifest_version", 1},
            {"deployment_id", "0f8e2c3a-5b7d-4e1f-9a2b-3c4d5e6f7a8b"},
            {"release_id", "release-2026.12.1"},
            {"issued_at", "2026-12-16T00:00:00Z"},
            {"min_trust_list_version", 3},
            {"components", Json::array()}};
  std::size_t written = m.dump().size() + 2048;  // the signature and the chain
  for (int c = 0; written < size; ++c) {
    Json steps = Json::array();
    for (int s = 0; s < 8; ++s) {
      const std::string id = std::to_string(c * 8 + s);
      steps.push_back({{"step_id", "step-" + id},
                       {"role", s == 7 ? "verify" : "install"},
                       {"position", s},
                       {"primitive", "run_process"},
                       {"params",
                        {{"program", "/usr/local/bin/tool"},
                         {"args", {"--install", "--quiet", "--target=/opt/tool/" + id}},
                         {"env", {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}}}},
                       {"artifact",
                        {{"artifact_id", "artifact-" + id},
                         {"file_name", "tool-" + id + ".pkg"},
                         {"sha256", crypto::sha256_hex(id)},
                         {"size", 1048576 + s}}},
                       {"timeout_secs", 600},
                       {"requires_reboot", false},
                       {"idempotency_key", "key-" + id},
                       {"weight", 0.25 * s}});
    }
    Json component = {{"component_id", "component-" + std::to_string(c)},
                      {"name", "Component number " + std::to_string(c)},
                      {"position", c},
                      {"depends_on", Json::array()},
                      {"steps", std::move(steps)}};
    written += component.dump().size() + 1;
    m["components"].push_back(std::move(component));
  }
  return m;
}

struct Inputs {
  std::string text;                // the manifest as received
  std::vector<std::string> chain;  // base64 DER: leaf, intermediate
  std::string root_b64;            // the anchor
  std::string signature_hex;
  zorvik_agent::trust::codesign::state::CodesignState state;
  std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));

  Inputs() {
    PkeyPtr root_key(EVP_EC_gen("P-256"));
    PkeyPtr inter_key(EVP_EC_gen("P-256"));
    PkeyPtr leaf_key(EVP_EC_gen("P-256"));
    auto root = make_cert("Bench Root CA", root_key.get(), nullptr, root_key.get(), true, 1);
    auto inter = make_cert("Bench Signing CA", inter_key.get(), root.get(), root_key.get(), true, 2);
    auto leaf = make_cert("Bench Release Signer", leaf_key.get(), inter.get(), inter_key.get(), false, 3);
    chain = {zorvik::base64_encode(der_of(leaf.get())), zorvik::base64_encode(der_of(inter.get()))};
    root_b64 = zorvik::base64_encode(der_of(root.get()));
    state.anchors.roots = {root_b64};

    Json m = manifest_of_size(256 * 1024);
    m["signer_chain"] = chain;
    auto unsigned_form = zorvik_agent::ota::manifest::canonical_json(m.dump());
    if (!unsigned_form) die("canonical form");
    signature_hex = sign_digest_hex(leaf_key.get(), crypto::sha256(*unsigned_form));
    m["signature"] = signature_hex;
    text = m.dump();
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_VerifyManifest(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto r = zorvik_agent::ota::manifest::verify_manifest(in.text, in.state, in.now);
    if (!r) state.SkipWithError(r.error().render().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
  state.counters["manifest_bytes"] = static_cast<double>(in.text.size());
}

X509Ptr parse_b64(const std::string& text) {
  auto der = crypto::b64(text);
  if (!der) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
}

// What OpenSSL alone does with the same inputs: no canonical form (it hashes
// the received bytes), no role, usage or algorithm rules of ours.
void BM_OpenSslBare(benchmark::State& state) {
  const auto& in = inputs();
  auto signature = zorvik::hex_decode(in.signature_hex);
  for (auto _ : state) {
    X509Ptr leaf = parse_b64(in.chain[0]);
    X509Ptr inter = parse_b64(in.chain[1]);
    X509Ptr root = parse_b64(in.root_b64);
    zorvik::ossl::X509StorePtr store(X509_STORE_new());
    zorvik::ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    X509_STORE_add_cert(store.get(), root.get());
    sk_X509_push(untrusted, inter.get());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted);
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(in.now));
    bool ok = X509_verify_cert(ctx.get()) == 1;
    sk_X509_free(untrusted);

    std::string digest = crypto::sha256(in.text);
    zorvik::ossl::MdCtxPtr md(EVP_MD_CTX_new());
    ok = ok && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(leaf.get())) == 1;
    // The signature is over the canonical form, not these bytes: the answer
    // is "no", the work is the same.
    EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                     reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("bare chain verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
}

void BM_CanonicalJson(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto r = zorvik_agent::ota::manifest::canonical_json(in.text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.text.size()));
}

BENCHMARK(BM_VerifyManifest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanonicalJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
