#include "enrollment/certmanager.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/openssl.hpp"
#include "common/owned_thread.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "enrollment/cert_files.hpp"
#include "enrollment/jitr.hpp"
#include "enrollment/metadata.hpp"
#include "keystore/certificate.hpp"
#include "keystore/select.hpp"

namespace zorvik_core::certmanager {

namespace fs = std::filesystem;
using namespace zorvik::ossl;
using keystore::Bytes;
using zorvik::Error;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* kTarget = "zorvik_core::certmanager";
// After an attempt failed because the session was not up yet.
constexpr Duration kNotConnectedRetry = std::chrono::seconds(10);
constexpr Duration kExpiredCheck = std::chrono::seconds(60);

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(zorvik::now().time_since_epoch()).count();
}

// Every CERTIFICATE block of a PEM text, in order.
std::vector<X509Ptr> all_certs(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memory_bio(pem);
  while (bio) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    out.emplace_back(c);
  }
  ERR_clear_error();
  return out;
}

std::optional<std::string> text_attribute(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return std::nullopt;
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  int type = ASN1_STRING_type(v);
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING &&
      type != V_ASN1_NUMERICSTRING)
    return std::nullopt;
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<size_t>(ASN1_STRING_length(v)));
  if (!zorvik::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The subject serialNumber of the configured client certificate.
Result<std::string> platform_device_id_of(const std::string& cert_path) {
  std::string pem = ZV_TRY_CTX(zorvik::read_file(cert_path), fmt::format("read device certificate {}", cert_path));
  X509Ptr cert = ZV_TRY(keystore::first_certificate(pem));
  auto serial = text_attribute(X509_get_subject_name(cert.get()), NID_serialNumber);
  if (!serial || zorvik::trim(*serial).empty())
    return fail("device certificate missing serialNumber (platform device id)");
  return std::string(zorvik::trim(*serial));
}

bool env_forces_renewal() {
  auto v = zorvik::env_text("ZORVIK_CERT_RENEW_FORCE");
  if (!v) return false;
  std::string t(zorvik::trim(*v));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "true" || t == "yes" || t == "1";
}

std::optional<std::string> json_text(const zorvik::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<zorvik::Json> json_object(std::string_view payload) {
  zorvik::Json doc = ZV_TRY(zorvik::parse_json_strict(payload));
  if (!doc.is_object()) return fail("expected a JSON object");
  return doc;
}

Result<std::string> member_text(const zorvik::Json& obj, const char* key) {
  auto v = json_text(obj, key);
  if (!v) return fail(fmt::format("{}: invalid type, expected a string", key));
  return *v;
}

// ---- checking and installing an answer ----

// The answer's leaf must carry the key the request was made with, and its
// chain must lead to one of the configured CAs.
Status verify_answer(std::string_view chain_pem, const Bytes& request_spki, const std::vector<fs::path>& trust_files) {
  std::vector<X509Ptr> chain = all_certs(chain_pem);
  if (chain.empty()) return fail("renewed certificate chain holds no certificate");
  const unsigned char* p = request_spki.data();
  PkeyPtr expected(d2i_PUBKEY(nullptr, &p, static_cast<long>(request_spki.size())));
  EVP_PKEY* leaf_key = X509_get0_pubkey(chain.front().get());
  if (!expected || !leaf_key || EVP_PKEY_eq(expected.get(), leaf_key) != 1)
    return fail("renewed certificate is for another key than the one the request was made with");

  X509StorePtr store(X509_STORE_new());
  size_t anchors = 0;
  for (const auto& file : trust_files) {
    auto pem = zorvik::read_file(file);
    if (!pem) continue;
    for (auto& ca : all_certs(*pem))
      if (X509_STORE_add_cert(store.get(), ca.get()) == 1) ++anchors;
  }
  ERR_clear_error();
  if (anchors == 0) return fail("no CA is configured to check the renewed certificate against");
  // A configured intermediate is trusted as it stands.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].get());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain.front().get(), untrusted.get()) != 1)
    return fail(fmt::format("check the renewed certificate chain: {}", last_error()));
  if (X509_verify_cert(ctx.get()) != 1)
    return fail(fmt::format("renewed certificate chain does not lead to the configured CA: {}",
                            X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  return {};
}

// A file's bytes before it is replaced, to put back if the new pair fails.
struct Saved {
  fs::path path;
  std::optional<std::string> bytes;  // none: the file did not exist
  std::optional<mode_t> mode;
};

Result<Saved> save(const fs::path& path, std::optional<mode_t> mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Saved{path, std::nullopt, mode};
    return fail(Error::from_errno(fmt::format("stat {}", path.string()), errno));
  }
  std::string bytes = ZV_TRY_CTX(zorvik::read_file(path), fmt::format("read {}", path.string()));
  return Saved{path, std::move(bytes), mode};
}

void restore(const Saved& s) {
  Status st = s.bytes ? enrollment::atomic_write_file_with_mode(s.path, *s.bytes, s.mode)
                      : (::unlink(s.path.c_str()) == 0 || errno == ENOENT
                             ? Status{}
                             : fail(Error::from_errno(fmt::format("remove {}", s.path.string()), errno)));
  if (!st)
    zorvik::log::error(kTarget, "could not put the previous certificate file back",
                       {{"file", s.path.string()}, {"err", st.error().render()}});
}

fs::path staged(const fs::path& p) {
  fs::path s = p;
  return s += ".new";
}

Status rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::from_errno(fmt::format("rename {} to {}", from.string(), to.string()), errno));
  return {};
}

// Writes key (when given), certificate and metadata so that the key and the
// certificate change together, reloads TLS, and puts the previous files back
// when anything after the first replacement fails.
Status install(const CertManagerConfig& config, transport::Transport& transport, const RenewedResponse& answer,
               const std::optional<std::string>& key_pem) {
  fs::path key_path = config.cert_dir / "device.key";
  fs::path crt_path = config.cert_dir / "device.crt";
  fs::path meta_path = config.cert_dir / "metadata.json";

  enrollment::Metadata meta;
  struct stat st {};
  bool meta_exists = ::stat(meta_path.c_str(), &st) == 0;
  if (meta_exists) meta = ZV_TRY(enrollment::load_metadata(meta_path));
  bool write_meta = !(meta.serial == answer.serial && !meta.serial.empty());

  std::vector<Saved> saved;
  if (key_pem) saved.push_back(ZV_TRY(save(key_path, 0600)));
  saved.push_back(ZV_TRY(save(crt_path, std::nullopt)));
  if (write_meta) saved.push_back(ZV_TRY(save(meta_path, std::nullopt)));

  // Stage first: a failed write leaves the installed pair untouched.
  if (key_pem) ZV_TRY(enrollment::atomic_write_file_with_mode(staged(key_path), *key_pem, 0600));
  ZV_TRY(enrollment::atomic_write_file_with_mode(staged(crt_path), answer.pem_cert_chain));

  auto roll_back = [&](Error e) -> Status {
    for (const auto& s : saved) restore(s);
    ::unlink(staged(key_path).c_str());
    ::unlink(staged(crt_path).c_str());
    if (auto again = transport.reload_tls(); !again)
      zorvik::log::error(kTarget, "could not reload TLS with the previous certificate",
                         {{"err", again.error().render()}});
    return fail(std::move(e));
  };

  if (key_pem)
    if (auto r = rename_over(staged(key_path), key_path); !r) return roll_back(std::move(r.error()));
  if (auto r = rename_over(staged(crt_path), crt_path); !r) return roll_back(std::move(r.error()));
  if (write_meta) {
    meta.device_id = config.device_id;
    meta.cert_id = answer.cert_id;
    meta.serial = answer.serial;
    meta.not_after = answer.not_after;
    if (auto r = enrollment::write_metadata(meta_path, meta); !r) return roll_back(std::move(r.error()));
  }
  if (auto r = transport.reload_tls(); !r)
    return roll_back(std::move(r.error()).context(
        "reload TLS with the renewed certificate; the previous certificate and key were put back"));
  return {};
}

}  // namespace

// ---- wire records and topics ----

Result<RenewPromptPayload> parse_renew_prompt(std::string_view payload) {
  zorvik::Json doc = ZV_TRY(json_object(payload));
  RenewPromptPayload p;
  p.action = ZV_TRY(member_text(doc, "action"));
  p.cert_id = ZV_TRY(member_text(doc, "cert_id"));
  if (doc.contains("not_after") && doc.contains("expires_at")) return fail("duplicate field `not_after`");
  p.not_after = ZV_TRY(member_text(doc, doc.contains("expires_at") ? "expires_at" : "not_after"));
  return p;
}

Result<RenewedResponse> parse_renewed_response(std::string_view payload) {
  zorvik::Json doc = ZV_TRY(json_object(payload));
  RenewedResponse r;
  r.cert_id = ZV_TRY(member_text(doc, "cert_id"));
  r.serial = ZV_TRY(member_text(doc, "serial"));
  r.pem_cert_chain = ZV_TRY(member_text(doc, "pem_cert_chain"));
  r.not_after = ZV_TRY(member_text(doc, "not_after"));
  return r;
}

std::string renew_prompt_topic(std::string_view id) {
  return fmt::format("$vantrel/devices/{}/cert/renew-prompt", id);
}
std::string renew_topic(std::string_view id) {
  return fmt::format("$vantrel/devices/{}/cert/renew", id);
}
std::string renewed_topic(std::string_view id) {
  return fmt::format("$vantrel/devices/{}/cert/renewed", id);
}

// ---- the answer mailbox ----

struct RenewalWaiter::State {
  std::mutex mu;
  std::condition_variable_any cv;
  bool armed = false;
  bool cancelled = false;
  std::optional<RenewedResponse> slot;
};

RenewalWaiter::RenewalWaiter() : state_(std::make_shared<State>()) {}

void RenewalWaiter::arm() {
  std::lock_guard lk(state_->mu);
  state_->armed = true;
  state_->slot.reset();
}

void RenewalWaiter::disarm() {
  std::lock_guard lk(state_->mu);
  state_->armed = false;
  state_->slot.reset();
}

bool RenewalWaiter::offer(RenewedResponse answer) {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->armed || state_->slot) return false;
    state_->slot = std::move(answer);
  }
  state_->cv.notify_all();
  return true;
}

std::optional<RenewedResponse> RenewalWaiter::wait(Duration timeout, std::stop_token stop) {
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, stop, timeout, [&] { return state_->slot.has_value() || state_->cancelled; });
  std::optional<RenewedResponse> out = std::move(state_->slot);
  state_->slot.reset();
  state_->armed = false;
  return out;
}

void RenewalWaiter::cancel() {
  {
    std::lock_guard lk(state_->mu);
    state_->cancelled = true;
  }
  state_->cv.notify_all();
}

bool RenewalWaiter::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

// ---- one attempt ----

bool leaf_expired_at(const CertManagerConfig& config) {
  auto pem = zorvik::read_file(config.cert_dir / "device.crt");
  if (!pem) return false;
  auto leaf = keystore::parse_leaf_summary(*pem);
  if (!leaf) return false;
  return unix_now() >= leaf->not_after;
}

Result<std::string> parse_common_name(std::string_view pem) {
  X509Ptr cert = ZV_TRY(keystore::first_certificate(pem));
  auto cn = text_attribute(X509_get_subject_name(cert.get()), NID_commonName);
  if (!cn) return fail("certificate has no common name");
  return *cn;
}

Result<RenewalKey> generate_renewal_key_pair(std::string_view current_cert_pem) {
  X509Ptr cert = ZV_TRY(keystore::first_certificate(current_cert_pem));
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert.get());
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub);
  int nid = alg ? OBJ_obj2nid(alg) : NID_undef;
  EVP_PKEY* raw = nullptr;
  std::string prefix;
  if (nid == NID_rsaEncryption) {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    prefix = "generate RSA renewal key: ";
  } else {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    prefix = nid == NID_X9_62_id_ecPublicKey ? "generate ECDSA renewal key: " : "generate renewal key: ";
  }
  if (!raw) return fail(prefix + last_error());
  PkeyPtr key(raw);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(prefix + last_error());
  std::string pem = bio_text(out.get());
  auto handle = ZV_TRY(keystore::SoftwareKeyHandle::from_pkcs8_pem(pem));
  Bytes spki = ZV_TRY(handle->public_key_der());
  auto signer = ZV_TRY(keystore::CsrSigner::create(handle));
  keystore::CsrKeyPair kp = ZV_TRY(std::move(signer).into_key_pair());
  return RenewalKey{std::move(kp), std::move(pem), std::move(spki)};
}

Result<RenewalCsr> generate_renewal_csr_reusing(std::string_view device_id, std::string_view current_cert_pem,
                                                std::optional<keystore::DeviceKey> reused) {
  std::string cn;
  if (auto parsed = parse_common_name(current_cert_pem))
    cn = std::move(*parsed);
  else
    cn = std::string(device_id);
  RenewalKey key;
  if (reused) {
    Bytes spki = ZV_TRY(reused->handle->public_key_der());
    key = RenewalKey{std::move(reused->key_pair), std::move(reused->private_pem), std::move(spki)};
  } else {
    key = ZV_TRY(generate_renewal_key_pair(current_cert_pem));
  }
  std::string csr = ZV_TRY(enrollment::build_csr(cn, key.key_pair));
  return RenewalCsr{std::move(key), std::move(csr)};
}

Status renew_if_needed_impl(const CertManagerConfig& config, transport::Transport& transport, RenewalWaiter& waiter,
                            std::mutex& renewal_lock, bool force, std::stop_token stop) {
  std::lock_guard attempt(renewal_lock);
  fs::path crt_path = config.cert_dir / "device.crt";
  fs::path key_path = config.cert_dir / "device.key";
  std::string current =
      ZV_TRY_CTX(zorvik::read_file(crt_path), fmt::format("read current device certificate {}", crt_path.string()));
  int64_t not_after = ZV_TRY(keystore::parse_leaf_summary(current)).not_after;
  int64_t now = unix_now();
  if (!force && !env_forces_renewal() && now < not_after - config.renew_window_days * 86400) return {};

  keystore::Preference preference = keystore::Preference::from_env();
  auto found = keystore::device::open_existing(config.cert_dir, preference);
  if (!found) {
    zorvik::log::error(kTarget,
                       "the key store is unreachable during renewal; refusing to renew this cycle rather than "
                       "generating a new key and downgrading this device to software",
                       {{"err", found.error().render()}});
    return fail(std::move(found.error()));
  }
  if (!*found) {
    if (preference == keystore::Preference::require_hardware)
      return fail(fmt::format(
          "preference is require_hardware and the key store holds no device key at {}. Refusing to generate a "
          "software key at renewal — re-enroll instead",
          key_path.string()));
    zorvik::log::warn(kTarget,
                      "renewal found no reusable device key and will generate a new one; if this device enrolled with "
                      "a hardware-backed key, its class will drop to software",
                      {{"key", key_path.string()}});
  }
  RenewalCsr csr = ZV_TRY(generate_renewal_csr_reusing(config.device_id, current, std::move(*found)));

  waiter.arm();
  if (auto st = transport.publish(renew_topic(config.platform_device_id), csr.csr_pem); !st) {
    waiter.disarm();
    return st;
  }
  std::optional<RenewedResponse> answer = waiter.wait(config.renew_timeout, stop);
  if (!answer)
    return fail(waiter.cancelled() || stop.stop_requested() ? "certificate renewal stopped"
                                                            : "timed out waiting for renewed certificate");
  if (zorvik::trim(answer->pem_cert_chain).empty()) return fail("renewed response missing certificate chain");
  keystore::LeafSummary leaf = ZV_TRY(keystore::parse_leaf_summary(answer->pem_cert_chain));
  if (unix_now() >= leaf.not_after) return fail("renewed certificate is already expired");
  if (auto st = verify_answer(answer->pem_cert_chain, csr.key.public_key_der, config.trust_files); !st) {
    zorvik::log::warn(kTarget, "refused the renewed certificate", {{"err", st.error().render()}});
    return st;
  }
  ZV_TRY(install(config, transport, *answer, csr.key.private_pem));
  zorvik::log::info(kTarget, "device certificate renewed",
                    {{"serial", answer->serial}, {"not_after", answer->not_after}});
  return {};
}

// ---- the manager ----

struct CertManager::Shared {
  CertManagerConfig config;
  std::shared_ptr<transport::Transport> transport;
  std::mutex renewal_lock;
  RenewalWaiter waiter;
  std::shared_ptr<std::atomic<bool>> publish_gate = std::make_shared<std::atomic<bool>>(false);
  std::mutex worker_mu;
  std::jthread worker;
  // A runner that stopped itself from within an attempt; joined later.
  zorvik::KeptThread finishing;
  std::atomic<bool> renewed_subscribed{false};
  std::atomic<bool> connect_hooked{false};

  // Requests for the runner: one pending attempt at most.
  std::mutex wake_mu;
  std::condition_variable_any wake_cv;
  bool pending = false;
  bool pending_force = false;
  std::atomic<uint64_t> finished{0};

  void request(bool force) {
    {
      std::lock_guard lk(wake_mu);
      pending = true;
      pending_force = pending_force || force;
    }
    wake_cv.notify_all();
  }

  void run(const std::stop_token& stop) {
    bool force = false;
    while (!stop.stop_requested()) {
      Status st = renew_if_needed_impl(config, *transport, waiter, renewal_lock, force, stop);
      finished.fetch_add(1);
      bool expired = leaf_expired_at(config);
      if (publish_gate->exchange(expired) && !expired)
        zorvik::log::info(kTarget, "device certificate renewed; publishing resumed");
      Duration wait = expired && config.check_interval >= kExpiredCheck ? kExpiredCheck : config.check_interval;
      // The first attempt can run before the session is up; the connect hook
      // asks again, and this retry covers a connect that came in between.
      if (!st && !transport->is_connected()) wait = std::min(wait, kNotConnectedRetry);
      std::unique_lock lk(wake_mu);
      wake_cv.wait_for(lk, stop, wait, [&] { return pending; });
      force = pending_force;
      pending = false;
      pending_force = false;
    }
  }

  // Ends the runner `t`. From within its own attempt it cannot be waited
  // for: it ends once the attempt returns and is joined at the next stop.
  void end_runner(std::jthread t) { finishing.keep(zorvik::stop_and_join(std::move(t))); }
};

std::optional<CertManager> CertManager::from_connection(const ConnectionConfig& connection, const fs::path& base_dir,
                                                        std::shared_ptr<transport::Transport> transport) {
  if (!connection.cert_renewal.enabled) return std::nullopt;
  if (zorvik::trim(connection.device_id).empty()) return std::nullopt;
  auto cert_dir = connection.cert_dir_under(base_dir);
  if (!cert_dir) {
    zorvik::log::write_bare_line(
        "WARN certificate renewal disabled: no cert directory is configured (set connection.cert_dir, or "
        "connection.mqtt.tls.client_cert_path)");
    return std::nullopt;
  }
  auto cert_paths = connection.mqtt_cert_paths();
  if (!cert_paths) return std::nullopt;

  auto shared = std::make_shared<Shared>();
  CertManagerConfig& c = shared->config;
  c.cert_dir = *cert_dir;
  c.device_id = connection.device_id;
  auto platform_id = platform_device_id_of(cert_paths->first);
  c.platform_device_id = platform_id ? *platform_id : connection.device_id;
  if (connection.cert_renewal.check_interval) c.check_interval = *connection.cert_renewal.check_interval;
  if (connection.cert_renewal.renew_timeout) c.renew_timeout = *connection.cert_renewal.renew_timeout;
  c.renew_window_days = std::max<int64_t>(1, connection.cert_renewal.renew_window_days);
  std::string_view ca = zorvik::trim(connection.mqtt.tls.ca_cert_path);
  if (!ca.empty()) c.trust_files.emplace_back(std::string(ca));
  for (const char* name : {"enrollment-ca.pem", "ca.pem"}) c.trust_files.push_back(*cert_dir / name);
  shared->transport = std::move(transport);
  return CertManager(std::move(shared));
}

CertManager::~CertManager() {
  if (s_) stop();
}

const CertManagerConfig& CertManager::config() const {
  return s_->config;
}

std::shared_ptr<std::atomic<bool>> CertManager::publish_gate() const {
  return s_->publish_gate;
}

void CertManager::set_publish_gate(std::shared_ptr<std::atomic<bool>> gate) {
  s_->publish_gate = std::move(gate);
}

bool CertManager::pause_publishing_if_expired(const std::function<void(const std::string&)>& report) {
  if (!leaf_expired_at(s_->config)) return false;
  s_->publish_gate->store(true);
  static constexpr const char* kMessage =
      "device certificate is expired: publishing is paused until renewal succeeds. Modules still start, so local "
      "work continues.";
  zorvik::log::error(kTarget, kMessage);
  if (report) report(kMessage);
  return true;
}

Status CertManager::start() {
  std::weak_ptr<Shared> weak = s_;
  ZV_TRY(s_->transport->subscribe(renew_prompt_topic(s_->config.platform_device_id),
                                  transport::make_message_handler([weak](std::string_view, std::string_view payload) {
                                    auto s = weak.lock();
                                    if (!s) return;
                                    bool force = false;
                                    if (!payload.empty())
                                      if (auto p = parse_renew_prompt(payload)) {
                                        std::string a(zorvik::trim(p->action));
                                        force = a.size() == 5 && ::strncasecmp(a.c_str(), "renew", 5) == 0;
                                      }
                                    s->request(force);
                                  })));
  ZV_TRY(subscribe_renewed());
  if (!s_->connect_hooked.exchange(true))
    s_->transport->on_connect(transport::make_connect_handler([weak] {
      if (auto s = weak.lock()) s->request(false);
    }));
  // A second start replaces the runner; two would race for every attempt.
  std::jthread previous;
  {
    std::lock_guard lk(s_->worker_mu);
    previous = std::move(s_->worker);
  }
  s_->end_runner(std::move(previous));
  auto shared = s_;
  std::lock_guard lk(s_->worker_mu);
  s_->worker = std::jthread([shared](std::stop_token stop) { shared->run(stop); });
  return {};
}

Status CertManager::subscribe_renewed() {
  if (s_->renewed_subscribed.exchange(true)) return {};
  std::weak_ptr<Shared> weak = s_;
  auto st =
      s_->transport->subscribe(renewed_topic(s_->config.platform_device_id),
                               transport::make_message_handler([weak](std::string_view, std::string_view payload) {
                                 auto s = weak.lock();
                                 if (!s) return;
                                 if (auto answer = parse_renewed_response(payload)) s->waiter.offer(std::move(*answer));
                               }));
  if (!st) s_->renewed_subscribed.store(false);
  return st;
}

void CertManager::stop() {
  // A renewal waiting for the cloud's answer would otherwise hold the stop
  // for the whole answer timeout.
  s_->waiter.cancel();
  std::jthread worker;
  {
    std::lock_guard lk(s_->worker_mu);
    worker = std::move(s_->worker);
  }
  s_->end_runner(std::move(worker));
}

void CertManager::request_attempt(bool force) {
  s_->request(force);
}

uint64_t CertManager::attempts_finished() const {
  return s_->finished.load();
}

}  // namespace zorvik_core::certmanager
