// One signed execution authorization checked end to end (strict base64url of
// payload and signature, the key decoded, strict Ed25519, the statement parsed
// and matched against the request) on a statement of about 1 KiB, beside
// OpenSSL's own Ed25519 verification of the same bytes with the same key, the
// work `openssl speed ed25519` measures; and the screen host's check of the
// same envelope in the request parameters as its sockets receive them, which
// also copies the arguments out of the parameters (goal: at most 1.2 times
// the plug-ins' check).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "execution_auth/execution_auth.hpp"
#include "screen_requests/authorization.hpp"

namespace {

struct Signed {
  std::string key_text;
  std::string key;
  std::string statement;
  std::string signature;
  zorvik::Json envelope;
  zorvik::Json arguments;
  zorvik::Json host;
  std::uint64_t now = 1'800'000'000;
};

const Signed& fixture() {
  static const Signed s = [] {
    Signed f;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free);
    f.key.resize(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(f.key.data()), &len);
    f.key_text = zorvik::base64url_encode(f.key);
    const std::string id = "0b7a5f9e-3c1d-4e2f-8a6b-9c0d1e2f3a4b";
    f.arguments = {
        {"agent", "codex"}, {"cwd", "/Users/someone/work/project"}, {"minutes", 15}, {"prompt", std::string(760, 'p')}};
    f.host = {{"request_id", id}};
    const zorvik::Json statement = {{"schema", 1},
                                    {"domain", "lumbra-agents"},
                                    {"op", "start_task"},
                                    {"arguments", f.arguments},
                                    {"request_id", id},
                                    {"binding_id", "binding-0123456789"},
                                    {"issued_at", f.now},
                                    {"expires_at", f.now + 60},
                                    {"client_session", std::string(64, 'a')}};
    f.statement = statement.dump();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get());
    f.signature.resize(64);
    len = 64;
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(f.signature.data()), &len,
                   reinterpret_cast<const unsigned char*>(f.statement.data()), f.statement.size());
    f.envelope = {{"payload", zorvik::base64url_encode(f.statement)},
                  {"signature", zorvik::base64url_encode(f.signature)}};
    return f;
  }();
  return s;
}

void BM_AuthorizationCheck(benchmark::State& state) {
  const Signed& f = fixture();
  execution_auth::Request r;
  r.envelope = &f.envelope;
  r.host_context = &f.host;
  r.op = "start_task";
  r.arguments = &f.arguments;
  r.binding_id = "binding-0123456789";
  r.domain = "lumbra-agents";
  r.now = f.now;
  r.key_text = f.key_text;
  for (auto _ : state) {
    auto out = execution_auth::verify(r);
    if (!out) state.SkipWithError("authorization refused");
    benchmark::DoNotOptimize(out);
  }
  state.counters["payload_bytes"] = static_cast<double>(f.statement.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizationCheck);

void BM_ScreenAuthorizationCheck(benchmark::State& state) {
  const Signed& f = fixture();
  zorvik::Json params = f.arguments;
  params["_lumbra"] = f.envelope;
  params["_zorvik"] = f.host;
  const auto now = static_cast<std::int64_t>(f.now);
  for (auto _ : state) {
    auto out = zorvik::screen::RTCAuthorization::verify("start_task", params, "binding-0123456789", now, f.key_text,
                                                        "lumbra-agents", false);
    if (!out) state.SkipWithError("authorization refused");
    benchmark::DoNotOptimize(out);
  }
  state.counters["payload_bytes"] = static_cast<double>(f.statement.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenAuthorizationCheck);

// What `openssl speed ed25519` times: one-shot verification on a context set
// up once.
void BM_OpenSslEd25519Verify(benchmark::State& state) {
  const Signed& f = fixture();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(f.key.data()), 32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get());
  for (auto _ : state) {
    const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(f.signature.data()), 64,
                                    reinterpret_cast<const unsigned char*>(f.statement.data()), f.statement.size());
    if (ok != 1) state.SkipWithError("verification failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslEd25519Verify);

}  // namespace

BENCHMARK_MAIN();
