#include "enrollment/jitr.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/openssl.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "enrollment/cert_files.hpp"
#include "http/libcurl.hpp"
#include "keystore/certificate.hpp"
#include "keystore/device.hpp"
#include "keystore/select.hpp"

namespace zorvik_core::enrollment {

namespace fs = std::filesystem;
using namespace zorvik::ossl;
using keystore::Bytes;
using zorvik::Error;
using zorvik::fail;
using zorvik::OrderedJson;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr const char* kTarget = "zorvik_core::enrollment";

bool blank(std::string_view s) {
  return zorvik::trim(s).empty();
}

struct PemBlock {
  std::string label;
  std::string der;
};

// The first PEM block of a text; the error is the decoder's message.
Result<PemBlock> first_pem_block(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return fail(last_error("no PEM block found"));
  OsslMem n(name), h(header), d(data);
  return PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
}

Result<Bytes> digest_sign(EVP_PKEY* key, std::string_view message) {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1)
    return fail(last_error());
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return fail(last_error());
  sig.resize(len);
  return sig;
}

Result<Bytes> sign_rsa(EVP_PKEY* key, std::string_view message) {
  auto sig = digest_sign(key, message);
  if (!sig) return fail(fmt::format("sign bootstrap proof with RSA key: {}", sig.error().render()));
  return sig;
}

Result<Bytes> sign_ecdsa(EVP_PKEY* key, std::string_view message) {
  auto sig = digest_sign(key, message);
  if (!sig) return fail(fmt::format("sign bootstrap proof with ECDSA key: {}", sig.error().render()));
  return sig;
}

bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  std::string_view g(group, len);
  return g == "prime256v1" || g == "P-256" || g == "secp256r1";
}

PkeyPtr parse_der_key(int type, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (type == EVP_PKEY_NONE) return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  return PkeyPtr(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
}

Result<bool> file_exists(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(Error::from_errno(fmt::format("stat {}", p.string()), errno));
}

// ---- the existing identity ----

// The stored identity when the folder holds a certificate that is valid for
// more than a day with a key for it; none when a fresh enrolment is needed.
Result<std::optional<JitrOutcome>> stored_identity(const fs::path& cert_dir) {
  fs::path crt_path = cert_dir / "device.crt";
  fs::path key_path = cert_dir / "device.key";
  struct stat st {};
  if (::stat(crt_path.c_str(), &st) != 0) return std::optional<JitrOutcome>{};
  std::string cert =
      ZV_TRY_CTX(zorvik::read_file(crt_path), fmt::format("read device certificate {}", crt_path.string()));
  if (cert.empty()) return std::optional<JitrOutcome>{};
  std::optional<std::string> key_pem;
  if (auto key = zorvik::read_file(key_path); key && !key->empty()) {
    key_pem = std::move(*key);
  } else {
    fs::path folder = key_path.parent_path();
    auto held =
        keystore::device::open_existing(folder.empty() ? fs::path(".") : folder, keystore::Preference::from_env());
    if (!held)
      return fail(std::move(held.error())
                      .context("ask the key store whether this device is already enrolled. Refusing to re-enroll: the "
                               "device may hold a hardware key this build or this boot cannot open, and enrolling "
                               "again would give it a second, weaker identity"));
    if (!*held) return std::optional<JitrOutcome>{};
  }
  keystore::LeafSummary leaf = ZV_TRY(keystore::parse_leaf_summary(cert));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(zorvik::now().time_since_epoch()).count();
  if (now < leaf.not_before || now >= leaf.not_after - 86400) return std::optional<JitrOutcome>{};
  fs::path meta_path = cert_dir / "metadata.json";
  Metadata meta;
  if (ZV_TRY(file_exists(meta_path))) meta = ZV_TRY(load_metadata(meta_path));
  std::string device_id = !blank(meta.device_id) ? meta.device_id : leaf.common_name;
  if (blank(device_id)) return std::optional<JitrOutcome>{};
  return std::optional<JitrOutcome>(JitrOutcome{std::move(cert), std::move(device_id), meta.mqtt_broker_url,
                                                std::move(key_pem), meta.ota_trust_set,
                                                find_ca_bundle(crt_path.parent_path())});
}

// ---- the enrolment request ----

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

Result<HttpAnswer> post_json(const std::string& url, const std::string& idempotency_key, const std::string& body) {
  auto loaded = zorvik_core::http::libcurl();
  if (!loaded) return fail(Error("build HTTP client").caused_by(loaded.error().render()));
  const zorvik_core::http::Libcurl& lib = **loaded;
  std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return fail(Error("build HTTP client").caused_by("curl initialisation failed"));
  curl_slist* headers = nullptr;
  headers = lib.slist_append(headers, "Content-Type: application/json");
  headers = lib.slist_append(headers, fmt::format("Idempotency-Key: {}", idempotency_key).c_str());
  std::unique_ptr<curl_slist, decltype(lib.slist_free_all)> header_list(headers, lib.slist_free_all);
  HttpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_POST, 1L);
  lib.easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // OpenSSL's own variable names the trust file when the platform store is not wanted.
  if (auto ca = zorvik::env_nonempty("SSL_CERT_FILE")) lib.easy_setopt(c, CURLOPT_CAINFO, ca->c_str());
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = lib.easy_perform(c);
  if (rc != CURLE_OK)
    return fail(Error(fmt::format("POST {}", url)).caused_by(errbuf[0] ? errbuf : lib.easy_strerror(rc)));
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

struct JitrResponse {
  std::string device_id;
  std::string pem_cert_chain;
  std::string mqtt_broker_url;
  std::optional<OtaTrustSetWire> ota_trust_set;
  std::optional<std::string> trust_anchors;
  std::optional<std::string> trust_bundle;
};

Result<std::string> required_text(const OrderedJson& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("{}missing field `{}`", where, key));
  if (!it->is_string()) return fail(fmt::format("{}{}: invalid type, expected a string", where, key));
  return it->get<std::string>();
}

std::optional<std::string> verbatim(const OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->dump();
}

// The answer: `ok` is looked at first, so a refusal without `data` still
// reads as a refusal.
Result<JitrResponse> decode_answer(std::string_view body) {
  OrderedJson doc = ZV_TRY(zorvik::parse_ordered_json_strict(body));
  if (!doc.is_object()) return fail("invalid type, expected struct JitrResponseEnvelope");
  auto ok = doc.find("ok");
  if (ok == doc.end()) return fail("missing field `ok`");
  if (!ok->is_boolean()) return fail("ok: invalid type, expected a boolean");
  if (!ok->get<bool>()) return fail(fmt::format("jitr api not ok: {}", zorvik::trim(body)));
  auto data = doc.find("data");
  if (data == doc.end()) return fail("missing field `data`");
  if (!data->is_object()) return fail("data: invalid type, expected struct JitrResponse");
  JitrResponse r;
  r.device_id = ZV_TRY(required_text(*data, "device_id", "data: "));
  r.pem_cert_chain = ZV_TRY(required_text(*data, "pem_cert_chain", "data: "));
  r.mqtt_broker_url = ZV_TRY(required_text(*data, "mqtt_broker_url", "data: "));
  if (auto set = data->find("ota_trust_set"); set != data->end() && !set->is_null())
    r.ota_trust_set = ZV_TRY_CTX(trust_set_from_json(set->dump()), "data.ota_trust_set");
  r.trust_anchors = verbatim(*data, "trust_anchors");
  r.trust_bundle = verbatim(*data, "trust_bundle");
  return r;
}

Status write_device_key(const fs::path& key_path, const keystore::DeviceKey& key) {
  if (key.private_pem) return atomic_write_file_with_mode(key_path, *key.private_pem, 0600);
  if (::unlink(key_path.c_str()) == 0) {
    zorvik::log::warn(kTarget,
                      "removed the superseded software device key; this device now authenticates through the key store",
                      {{"key", key_path.string()}});
  } else if (errno != ENOENT) {
    zorvik::log::error(kTarget,
                       "could not remove the superseded software device key. It TAKES PRECEDENCE over the hardware "
                       "key, so this device will keep authenticating with an extractable file — delete it by hand",
                       {{"err", std::strerror(errno)}, {"key", key_path.string()}});
  }
  zorvik::log::info(kTarget, "enrolled with a hardware-backed device key; no private key file is written",
                    {{"protection", std::string(keystore::to_string(key.protection))},
                     {"assurance", std::string(keystore::to_string(key.assurance))}});
  return {};
}

Status validate(const JitrConnectionConfig& j) {
  if (blank(j.api_base_url)) return fail("connection.jitr.api_base_url is required");
  if (blank(j.bootstrap_cert_path)) return fail("connection.jitr.bootstrap_cert_path is required");
  if (blank(j.bootstrap_key_path))
    return fail(
        "connection.jitr.bootstrap_key_path is required: the platform rejects a JITR request that does not prove "
        "possession of the bootstrap private key");
  if (blank(j.org_id) || blank(j.fleet_id)) return fail("connection.jitr.org_id and fleet_id are required");
  if (blank(j.device_name)) return fail("connection.jitr.device_name is required");
  return {};
}

}  // namespace

Result<std::string> split_off_ca(std::string_view pem_text) {
  BioPtr bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return fail(fmt::format("parse certificate chain: {}", last_error("no PEM block found")));
  OsslMem n(name), h(header), d(data);
  // What the reader has not consumed is everything after the first block.
  size_t rest = static_cast<size_t>(BIO_pending(bio.get()));
  return std::string(pem_text.substr(pem_text.size() - rest));
}

Result<std::optional<fs::path>> ensure_ca_bundle(const fs::path& cert_dir, std::string_view chain_pem,
                                                 std::string_view bootstrap_pem) {
  std::string ca = ZV_TRY(split_off_ca(chain_pem));
  if (ca.find_first_not_of(" \t\n\f\r") == std::string::npos) ca = ZV_TRY(split_off_ca(bootstrap_pem));
  if (ca.empty()) return std::optional<fs::path>{};
  fs::path path = cert_dir / "enrollment-ca.pem";
  ZV_TRY(atomic_write_file_with_mode(path, ca));
  return std::optional<fs::path>(path);
}

Result<std::string> build_csr(std::string_view common_name, const keystore::CsrKeyPair& key) {
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return fail(fmt::format("build certificate request: {}", last_error()));
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1)
    return fail(fmt::format("set the request's common name: {}", last_error()));
  ZV_TRY(key.sign_request(req.get()));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1)
    return fail(fmt::format("encode certificate request: {}", last_error()));
  return bio_text(out.get());
}

std::string jitr_idempotency_key(std::string_view org_id, std::string_view fleet_id, std::string_view device_name) {
  std::string text = fmt::format("{}|{}|{}", org_id, fleet_id, device_name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

Result<Bytes> sign_with_bootstrap_key(std::string_view key_pem, std::string_view message) {
  auto block = first_pem_block(key_pem);
  if (!block) return fail(fmt::format("bootstrap key is not PEM: {}", block.error().render()));
  if (block->label == "PRIVATE KEY") {
    PkeyPtr key = parse_der_key(EVP_PKEY_NONE, block->der);
    if (key && EVP_PKEY_is_a(key.get(), "RSA")) return sign_rsa(key.get(), message);
    if (key && is_p256(key.get())) return sign_ecdsa(key.get(), message);
    return fail(fmt::format("bootstrap PKCS#8 key is neither RSA nor ECDSA P-256: {}",
                            key ? "the key is of another type" : last_error("not a PKCS#8 private key")));
  }
  if (block->label == "RSA PRIVATE KEY") {
    PkeyPtr key = parse_der_key(EVP_PKEY_RSA, block->der);
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
      return fail(fmt::format("parse PKCS#1 bootstrap RSA key: {}", last_error("not an RSA private key")));
    return sign_rsa(key.get(), message);
  }
  if (block->label == "EC PRIVATE KEY") {
    PkeyPtr key = parse_der_key(EVP_PKEY_EC, block->der);
    if (!key || !is_p256(key.get()))
      return fail(fmt::format("parse SEC1 bootstrap EC key (P-256 only): {}",
                              key ? "the key is not on the P-256 curve" : last_error("not an EC private key")));
    return sign_ecdsa(key.get(), message);
  }
  return fail(fmt::format(
      "unsupported bootstrap key PEM label {}: expected \"PRIVATE KEY\" (PKCS#8), \"RSA PRIVATE KEY\" (PKCS#1) or "
      "\"EC PRIVATE KEY\" (SEC1)",
      zorvik::quoted(block->label)));
}

Result<JitrOutcome> ensure_jitr_enrollment(const JitrConnectionConfig& jitr, const fs::path& cert_dir) {
  ZV_TRY(validate(jitr));
  ZV_TRY(zorvik::create_dirs(cert_dir, 0700));  // it holds the device key
  if (auto stored = ZV_TRY(stored_identity(cert_dir))) return std::move(*stored);

  std::string bootstrap_cert = ZV_TRY_CTX(zorvik::read_file(jitr.bootstrap_cert_path),
                                          fmt::format("read bootstrap cert {}", jitr.bootstrap_cert_path));
  keystore::DeviceKey key =
      ZV_TRY_CTX(keystore::device::open_or_create(cert_dir, keystore::Preference::from_env(), jitr.device_name),
                 "provision the device key for enrollment");
  std::string csr = ZV_TRY(build_csr(jitr.device_name, key.key_pair));

  std::string_view base = jitr.api_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/devices/jitr", base);

  std::string bootstrap_key = ZV_TRY_CTX(zorvik::read_file(jitr.bootstrap_key_path),
                                         fmt::format("read bootstrap private key {}", jitr.bootstrap_key_path));
  unsigned char nonce_bytes[16];
  if (::getrandom(nonce_bytes, sizeof nonce_bytes, 0) != static_cast<ssize_t>(sizeof nonce_bytes))
    return fail(fmt::format("generate bootstrap nonce: {}", std::strerror(errno)));
  std::string nonce =
      zorvik::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce_bytes), sizeof nonce_bytes));
  std::string timestamp = zorvik::rfc3339(zorvik::now());

  std::string proof = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", csr, timestamp, nonce, jitr.org_id, jitr.project_id,
                                  jitr.fleet_id, jitr.device_name);
  Bytes signature = ZV_TRY(sign_with_bootstrap_key(bootstrap_key, proof));

  OrderedJson request = OrderedJson::object();
  request["org_id"] = jitr.org_id;
  request["project_id"] = jitr.project_id;
  request["fleet_id"] = jitr.fleet_id;
  request["device_name"] = jitr.device_name;
  request["csr"] = csr;
  request["bootstrap_cert_pem"] = bootstrap_cert;
  request["bootstrap_signature"] =
      zorvik::base64_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  request["bootstrap_nonce"] = nonce;
  request["bootstrap_timestamp"] = timestamp;

  HttpAnswer answer =
      ZV_TRY(post_json(url, jitr_idempotency_key(jitr.org_id, jitr.fleet_id, jitr.device_name), request.dump()));
  if (answer.status < 200 || answer.status > 299)
    return fail(fmt::format("jitr http {}: {}", answer.status, zorvik::trim(answer.body)));
  JitrResponse data = ZV_TRY(decode_answer(answer.body));
  if (blank(data.device_id) || blank(data.pem_cert_chain)) return fail("jitr incomplete response");

  ZV_TRY(write_device_key(cert_dir / "device.key", key));
  ZV_TRY(atomic_write_file_with_mode(cert_dir / "device.crt", data.pem_cert_chain));
  auto ca_bundle = ZV_TRY(ensure_ca_bundle(cert_dir, data.pem_cert_chain, bootstrap_cert));

  Metadata meta;
  meta.device_id = jitr.device_name;
  meta.device_name = jitr.device_name;
  meta.platform_device_id = data.device_id;
  meta.mqtt_broker_url = data.mqtt_broker_url;
  meta.org_id = jitr.org_id;
  meta.ota_trust_set = data.ota_trust_set;
  meta.trust_anchors = data.trust_anchors;
  meta.trust_bundle = data.trust_bundle;
  ZV_TRY(write_metadata(cert_dir / "metadata.json", meta));

  zorvik::log::info(kTarget, "device enrolled", {{"device_id", jitr.device_name}, {"cert_dir", cert_dir.string()}});
  return JitrOutcome{std::move(data.pem_cert_chain),  jitr.device_name,
                     std::move(data.mqtt_broker_url), std::move(key.private_pem),
                     std::move(data.ota_trust_set),   std::move(ca_bundle)};
}

}  // namespace zorvik_core::enrollment
