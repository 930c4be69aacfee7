// zorvik-demo-cloud: the cloud's side of the loopback demonstration that
// scripts/run.sh starts. It holds a development signing key made on the
// machine (never one of ours), writes the enrolment metadata that gives the
// agent that key as its first trust, signs the bundled plug-ins' index and
// plans, and talks to the agent over the loopback broker the way the cloud
// does: a plan on ota/control/plan followed to its final report, a node call
// on node/control answered on node/report/result, the inventory digests.
//
// Every failure is one line on standard error and exit status 1 (2 for a
// wrong command line).

#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "artifact/artifact_block.hpp"
#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/file_digest.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "enrollment/metadata.hpp"
#include "ota/manifest/manifest.hpp"
#include "platform/spawn.hpp"

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

namespace {

using namespace std::chrono_literals;

// ---- the signing key ------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error ssl(std::string_view what) {
  return Error(std::string(what) + " failed (OpenSSL)");
}

class Key {
 public:
  // The EC P-256 key at `path`, made (mode 0600) when the file is missing.
  static Result<Key> load_or_make(const fs::path& path) {
    if (!fs::exists(path)) {
      Pkey made(EVP_EC_gen("P-256"));
      if (!made) return std::unexpected(ssl("make an EC P-256 key"));
      BIO* bio = BIO_new(BIO_s_mem());
      if (!bio || PEM_write_bio_PrivateKey(bio, made.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        return std::unexpected(ssl("write the key"));
      }
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      std::string pem(data, static_cast<std::size_t>(n));
      BIO_free(bio);
      if (path.has_parent_path()) fs::create_directories(path.parent_path());
      ZV_TRY_CTX(zorvik::write_file_atomic(path, pem, 0600), "write " + path.string());
    }
    auto text = zorvik::read_file(path);
    if (!text) return std::unexpected(std::move(text.error()).context("read signing key " + path.string()));
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!key) return std::unexpected(Error("signing key " + path.string() + " is not a PEM private key"));
    Key k;
    k.key_ = std::move(key);
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(k.key_.get(), &der);
    if (len <= 0) return std::unexpected(ssl("encode the public key"));
    k.fingerprint_ = zorvik::sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    BIO* out = BIO_new(BIO_s_mem());
    if (!out || PEM_write_bio_PUBKEY(out, k.key_.get()) != 1) {
      BIO_free(out);
      return std::unexpected(ssl("write the public key"));
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    k.public_pem_.assign(data, static_cast<std::size_t>(n));
    BIO_free(out);
    return k;
  }

  // ECDSA with SHA-256 over the 32 bytes of `digest`, as lower-case hex of
  // the DER signature: how the cloud signs a document or an artefact.
  Result<std::string> sign_digest_hex(std::string_view digest) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(digest.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &n, msg, digest.size()) != 1)
      return std::unexpected(ssl("start a signature"));
    std::string sig(n, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, msg, digest.size()) != 1)
      return std::unexpected(ssl("sign"));
    sig.resize(n);
    return zorvik::hex_lower(sig);
  }

  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& public_pem() const { return public_pem_; }

 private:
  Pkey key_;
  std::string fingerprint_;
  std::string public_pem_;
};

std::string sha256_bytes(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- the broker ------------------------------------------------------------------

struct Options {
  std::string host = "127.0.0.1";
  int port = 18830;
  std::string root;  // the device's root topic
  std::chrono::seconds wait{120};
};

// One connection to the broker, subscribed before anything is sent, that
// hands every message to `on_message` until it returns true or time runs out.
class Broker {
 public:
  using Handler = std::function<bool(const std::string& topic, const std::string& payload)>;

  static Result<std::unique_ptr<Broker>> connect(const Options& o) {
    mosquitto_lib_init();
    auto b = std::unique_ptr<Broker>(new Broker());
    b->m_ = mosquitto_new(nullptr, true, b.get());
    if (!b->m_) return std::unexpected(Error("could not make an MQTT client"));
    mosquitto_message_callback_set(b->m_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* me = static_cast<Broker*>(self);
      std::string topic = m->topic ? m->topic : "";
      std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
      std::lock_guard lock(me->mutex_);
      if (!me->done_ && me->handler_ && me->handler_(topic, payload)) me->done_ = true;
    });
    if (int rc = mosquitto_connect(b->m_, o.host.c_str(), o.port, 30); rc != MOSQ_ERR_SUCCESS) {
      return std::unexpected(Error(
          "cannot reach the broker at " + o.host + ":" + std::to_string(o.port) + " (is scripts/run.sh running?): " +
          (rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : std::string(mosquitto_strerror(rc)))));
    }
    if (mosquitto_loop_start(b->m_) != MOSQ_ERR_SUCCESS) return std::unexpected(Error("could not start the MQTT loop"));
    return b;
  }
  ~Broker() {
    if (!m_) return;
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }

  // A new handler, whose own `done` the next wait waits for.
  void on_message(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
    done_ = false;
  }
  Status subscribe(const std::string& filter) {
    int mid = 0;
    if (mosquitto_subscribe(m_, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS)
      return std::unexpected(Error("could not subscribe to " + filter));
    return {};
  }
  Status publish(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
        MOSQ_ERR_SUCCESS)
      return std::unexpected(Error("could not publish to " + topic));
    return {};
  }
  // Held while a handler runs: what the handler fills is read under it.
  std::mutex& mutex() { return mutex_; }
  // Whether the handler said done before `limit`.
  bool wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (done_) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Subscribes to `filters` and returns once the broker has them in place:
  // subscriptions of one client are handled in order, so a probe published
  // to a topic subscribed last coming back means the earlier ones hold.
  Status subscribe_and_settle(const std::vector<std::string>& filters) {
    for (const auto& f : filters) ZV_TRY(subscribe(f));
    const std::string probe = "zorvik-demo-cloud/probe/" + std::to_string(::getpid());
    ZV_TRY(subscribe(probe));
    bool seen = false;
    Handler previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::move(handler_);
      handler_ = [&](const std::string& topic, const std::string&) {
        if (topic == probe) seen = true;
        return seen;
      };
      done_ = false;
    }
    ZV_TRY(publish(probe, "."));
    const bool ok = wait(10s);
    std::lock_guard lock(mutex_);
    handler_ = std::move(previous);
    done_ = false;
    if (!ok) return std::unexpected(Error("the broker did not confirm the subscriptions"));
    return {};
  }

 private:
  Broker() = default;
  mosquitto* m_ = nullptr;
  std::mutex mutex_;
  Handler handler_;
  bool done_ = false;
};

// ---- commands --------------------------------------------------------------------

[[noreturn]] void usage() {
  std::cerr << "usage:\n"
               "  zorvik-demo-cloud key <key-file>\n"
               "  zorvik-demo-cloud metadata <key-file> <org-id> <metadata.json>\n"
               "  zorvik-demo-cloud bundle <key-file> <agent> <version> <out-dir> <plug-in>...\n"
               "  zorvik-demo-cloud plan [--port N] [--root TOPIC] [--wait S] <key-file> <plan.json>\n"
               "  zorvik-demo-cloud call [--port N] [--root TOPIC] [--wait S] <domain> <op> [params-json]\n"
               "  zorvik-demo-cloud digests [--port N] [--root TOPIC] [--wait S]\n";
  std::exit(2);
}

Status cmd_key(const std::vector<std::string>& a) {
  if (a.size() != 1) usage();
  auto key = ZV_TRY(Key::load_or_make(a[0]));
  std::cout << key.fingerprint() << "\n";
  return {};
}

// The enrolment metadata that gives the agent the key as its first trust
// set (trust version 1, one active platform key) and names its organisation.
Status cmd_metadata(const std::vector<std::string>& a) {
  if (a.size() != 3) usage();
  auto key = ZV_TRY(Key::load_or_make(a[0]));
  zorvik_core::enrollment::OtaTrustKeyWire k;
  k.key_id = "dev-platform-1";
  k.fingerprint = key.fingerprint();
  k.algorithm = "ecdsa-p256";
  k.pem = key.public_pem();
  zorvik_core::enrollment::OtaTrustSetWire set;
  set.trust_version = 1;
  set.keys = {k};
  zorvik_core::enrollment::Metadata m;
  m.org_id = a[1];
  m.ota_trust_set = set;
  const fs::path out = a[2];
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  ZV_TRY_CTX(zorvik::write_file_atomic(out, zorvik_core::enrollment::metadata_to_json(m), 0600),
             "write " + out.string());
  return {};
}

// What `agent __node-introspect` says a plug-in's domain is.
Result<std::string> plugin_domain(const fs::path& agent, const fs::path& plugin) {
  const Error failed("introspecting " + plugin.string() + " with " + agent.string() + " failed");
  zorvik_core::platform::SpawnOptions options;
  options.argv = {agent.string(), "__node-introspect", "--path", plugin.string()};
  options.stdio[1] = zorvik_core::platform::ChildStream::pipe();
  auto child = zorvik_core::platform::spawn(options);
  if (!child) return std::unexpected(failed);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  child->out.reset();
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(failed);
  auto line = zorvik::parse_json_strict(zorvik::trim(text));
  if (!line || !line->is_object() || !line->contains("domain") || !(*line)["domain"].is_string())
    return std::unexpected(Error("introspection of " + plugin.string() + " printed no domain"));
  return (*line)["domain"].get<std::string>();
}

// Copies the plug-ins into `out-dir` and writes its index.json, each entry
// with an artefact block signed by the key: the bundled-node hand-over.
Status cmd_bundle(const std::vector<std::string>& a) {
  if (a.size() < 5) usage();
  auto key = ZV_TRY(Key::load_or_make(a[0]));
  const fs::path agent = a[1];
  const std::string version = a[2];
  const fs::path out = a[3];
  fs::create_directories(out);
  fs::permissions(out, fs::perms::owner_all);
  Json nodes = Json::array();
  for (std::size_t i = 4; i < a.size(); ++i) {
    const fs::path plugin = a[i];
    const auto domain = ZV_TRY(plugin_domain(agent, plugin));
    const auto bytes = ZV_TRY_CTX(zorvik::read_file(plugin), "read " + plugin.string());
    const std::string digest = sha256_bytes(bytes);
    zorvik_agent::artifact::ArtifactBlock block;
    block.artifact_id = "bundled-" + domain;
    block.file_name = plugin.filename().string();
    block.sha256 = zorvik::hex_lower(digest);
    block.signatures = {{.role = "platform",
                         .key_fingerprint = upper(key.fingerprint()),
                         .subject = "object_sha256",
                         .signature = ZV_TRY(key.sign_digest_hex(digest))}};
    ZV_TRY_CTX(zorvik::write_file_atomic(out / block.file_name, bytes, 0644), "write " + block.file_name);
    zorvik::JsonWriter w;
    block.write(w);
    nodes.push_back(Json{{"domain", domain}, {"node_version", version}, {"artifact", Json::parse(w.take())}});
    std::cout << domain << " " << version << " " << block.file_name << " " << block.sha256 << "\n";
  }
  const Json index{{"schema", 1}, {"nodes", nodes}};
  ZV_TRY_CTX(zorvik::write_file_atomic(out / "index.json", index.dump(2) + "\n", 0644), "write index.json");
  return {};
}

// Reads --port/--root/--wait in front of the positional arguments.
std::pair<Options, std::vector<std::string>> broker_options(const std::vector<std::string>& a) {
  Options o;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= a.size()) usage();
      return a[++i];
    };
    if (a[i] == "--port") {
      const std::string v = value();
      try {
        o.port = std::stoi(v);
      } catch (...) {
        usage();
      }
    } else if (a[i] == "--root") {
      o.root = value();
    } else if (a[i] == "--wait") {
      try {
        o.wait = std::chrono::seconds(std::stoi(value()));
      } catch (...) {
        usage();
      }
    } else {
      rest.push_back(a[i]);
    }
  }
  if (o.root.empty()) o.root = "/zorvik/example-device";
  if (!o.root.starts_with('/')) o.root = "/" + o.root;
  return {o, rest};
}

// A command on a control topic travels as the data of a control message.
std::string control_message(const Json& command) {
  return Json{{"data", command}}.dump();
}

std::string unix_millis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Signs the plan with the key (over the compact, key-sorted form without its
// signature, as the agent checks it), gives it a fresh deployment id so that
// each run is a new deployment, publishes it and prints every report of it
// until the final one.
Status cmd_plan(const std::vector<std::string>& args) {
  auto [o, a] = broker_options(args);
  if (a.size() != 2) usage();
  auto key = ZV_TRY(Key::load_or_make(a[0]));
  const auto text = ZV_TRY_CTX(zorvik::read_file(a[1]), "read plan " + a[1]);
  auto doc = zorvik::parse_json_strict(text);
  if (!doc) return std::unexpected(Error("plan " + a[1] + " is not JSON: " + doc.error().message()));
  if (!doc->is_object()) return std::unexpected(Error("plan " + a[1] + " is not a JSON object"));
  doc->erase("signature");
  const std::string id = doc->value("deployment_id", std::string("demo")) + "-" + unix_millis();
  (*doc)["deployment_id"] = id;
  if (auto m = zorvik_agent::ota::manifest::Manifest::from_json(doc->dump()); !m)
    return std::unexpected(Error("plan " + a[1] + " is not a valid plan: " + m.error().render()));
  (*doc)["signature"] = ZV_TRY(key.sign_digest_hex(sha256_bytes(doc->dump())));

  auto broker = ZV_TRY(Broker::connect(o));
  std::optional<std::string> final_status;
  broker->on_message([&, id = id](const std::string& topic, const std::string& payload) {
    auto r = zorvik::parse_json_strict(payload);
    if (!r || !r->is_object() || r->value("deployment_id", std::string()) != id) return false;
    std::cout << topic.substr(o.root.size() + 1) << " " << payload << std::endl;
    const std::string status = r->value("status", std::string());
    if (!r->contains("step_id") &&
        (status == "installed" || status == "failed" || status == "rolled-back" || status == "cancelled")) {
      final_status = status;
      return true;
    }
    return false;
  });
  ZV_TRY(broker->subscribe_and_settle({o.root + "/ota/report/#"}));
  const std::string topic = o.root + "/ota/control/plan";
  std::cout << "sent plan " << id << " to " << topic << std::endl;
  ZV_TRY(broker->publish(topic, doc->dump()));
  if (!broker->wait(o.wait))
    return std::unexpected(Error("no final report for " + id + " within " + std::to_string(o.wait.count()) + " s"));
  if (*final_status != "installed") return std::unexpected(Error("plan " + id + " ended " + *final_status));
  return {};
}

// Calls one operation of a plug-in through node control and prints the
// agent's answer; a non-zero return code is an error.
Status cmd_call(const std::vector<std::string>& args) {
  auto [o, a] = broker_options(args);
  if (a.size() < 2 || a.size() > 3) usage();
  Json params = Json::object();
  if (a.size() == 3) {
    auto p = zorvik::parse_json_strict(a[2]);
    if (!p || !p->is_object()) return std::unexpected(Error("params must be a JSON object: " + a[2]));
    params = std::move(*p);
  }
  const std::string id = "demo-call-" + unix_millis();
  const Json command{{"kind", "invoke"}, {"protocol_version", 1}, {"request_id", id}, {"domain", a[0]},
                     {"op", a[1]},       {"params", params}};
  auto broker = ZV_TRY(Broker::connect(o));
  std::optional<Json> result;
  broker->on_message([&](const std::string&, const std::string& payload) {
    auto r = zorvik::parse_json_strict(payload);
    if (!r || !r->is_object() || r->value("request_id", std::string()) != id) return false;
    result = std::move(*r);
    return true;
  });
  ZV_TRY(broker->subscribe_and_settle({o.root + "/node/report/result"}));
  const std::string topic = o.root + "/node/control";
  std::cout << "sent " << command.dump() << " to " << topic << std::endl;
  ZV_TRY(broker->publish(topic, control_message(command)));
  if (!broker->wait(o.wait))
    return std::unexpected(Error("no answer to " + id + " within " + std::to_string(o.wait.count()) + " s"));
  // The answer's message is the operation's output, JSON text for most.
  const auto code = result->value("return_code", -1);
  const std::string message = result->value("return_message", std::string());
  std::cout << "return_code " << code << std::endl;
  auto output = zorvik::parse_json_strict(message);
  std::cout << (output ? output->dump(2) : message) << std::endl;
  if (code != 0) return std::unexpected(Error(a[0] + " " + a[1] + " failed with return code " + std::to_string(code)));
  return {};
}

// The rows of one full report as its chunks arrive.
struct FullReport {
  std::string report_id;
  int chunk_count = 0;
  std::set<int> chunks;
  std::vector<Json> entries;
  bool complete() const { return chunk_count > 0 && static_cast<int>(chunks.size()) == chunk_count; }
};

// Takes a chunk ({"report_id","chunk_index","chunk_count","entries"}); a
// chunk of a later report starts that report over.
void take_chunk(FullReport& report, const Json& chunk) {
  const std::string id = chunk.value("report_id", std::string());
  if (id != report.report_id) {
    report = FullReport();
    report.report_id = id;
  }
  report.chunk_count = chunk.value("chunk_count", 0);
  const int index = chunk.value("chunk_index", -1);
  if (!report.chunks.insert(index).second) return;
  if (chunk.contains("entries") && chunk["entries"].is_array())
    for (const auto& e : chunk["entries"]) report.entries.push_back(e);
}

std::string cell_text(const Json& v) {
  std::string t = v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
  if (t.size() > 28) t = t.substr(0, 27) + "~";
  return t;
}

// "<kind>: N rows (a 3, b 2)", then the first rows as a table of their first
// four members (those of the first row).
void print_summary(const std::string& kind, const FullReport& report) {
  std::map<std::string, int> counts;
  for (const auto& e : report.entries) {
    std::string k = "(none)";
    for (const char* key : {"kind", "category", "type", "source"})
      if (e.is_object() && e.contains(key) && e[key].is_string()) {
        k = e[key].get<std::string>();
        break;
      }
    ++counts[k];
  }
  std::cout << kind << ": " << report.entries.size() << " rows";
  std::string by;
  for (const auto& [k, n] : counts) by += (by.empty() ? "" : ", ") + k + " " + std::to_string(n);
  if (!by.empty()) std::cout << " (" << by << ")";
  std::cout << "\n";
  if (report.entries.empty() || !report.entries.front().is_object()) return;
  std::vector<std::string> columns;
  for (const auto& [key, value] : report.entries.front().items())
    if (!value.is_object() && !value.is_array() && columns.size() < 4) columns.push_back(key);
  const std::size_t rows = std::min<std::size_t>(report.entries.size(), 5);
  std::vector<std::size_t> widths;
  for (const auto& c : columns) {
    std::size_t w = c.size();
    for (std::size_t r = 0; r < rows; ++r)
      if (report.entries[r].is_object() && report.entries[r].contains(c))
        w = std::max(w, cell_text(report.entries[r][c]).size());
    widths.push_back(w);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "  ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    std::cout << out << "\n";
  };
  line(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::string> cells;
    for (const auto& c : columns)
      cells.push_back(report.entries[r].is_object() && report.entries[r].contains(c) ? cell_text(report.entries[r][c])
                                                                                     : std::string());
    line(cells);
  }
}

// Asks the agent for its three full inventories and prints the digest of
// each, from its digest report or, where none comes, its full report; then,
// once every full report is whole, the count of its rows by kind and its
// first rows.
Status cmd_digests(const std::vector<std::string>& args) {
  auto [o, a] = broker_options(args);
  if (!a.empty()) usage();
  struct Kind {
    std::string name, domain, request, digest_leaf, full_leaf;
  };
  const std::vector<Kind> kinds = {{"software", "sbom", "request_full", "digest", "full"},
                                   {"hardware", "hbom", "request_hw_full", "hw-digest", "hw-full"},
                                   {"policy", "pbom", "request_policy_full", "policy-digest", "policy-full"}};
  auto broker = ZV_TRY(Broker::connect(o));

  // First a collection of each kind through node control, so that the full
  // reports hold what this machine has rather than what a first start has
  // collected so far.
  const std::string stamp = unix_millis();
  std::map<std::string, int> collected;
  broker->on_message([&](const std::string&, const std::string& payload) {
    auto r = zorvik::parse_json_strict(payload);
    if (!r || !r->is_object()) return false;
    const std::string id = r->value("request_id", std::string());
    for (const auto& k : kinds)
      if (id == "demo-collect-" + k.domain + "-" + stamp) collected[k.name] = r->value("return_code", -1);
    return collected.size() == kinds.size();
  });
  ZV_TRY(broker->subscribe_and_settle({o.root + "/node/report/result"}));
  for (const auto& k : kinds) {
    const Json command{
        {"kind", "invoke"},   {"protocol_version", 1}, {"request_id", "demo-collect-" + k.domain + "-" + stamp},
        {"domain", k.domain}, {"op", "collect"},       {"params", Json::object()}};
    ZV_TRY(broker->publish(o.root + "/node/control", control_message(command)));
  }
  std::cout << "asked " << o.root << "/node/control to collect each inventory" << std::endl;
  // A collection still running after a minute (a large software sweep)
  // leaves its report with what was collected before.
  (void)broker->wait(std::min(o.wait, std::chrono::seconds(60)));
  {
    std::lock_guard lock(broker->mutex());
    for (const auto& k : kinds) {
      const auto it = collected.find(k.name);
      if (it == collected.end())
        std::cout << k.name << " is still collecting; its report shows what was collected before" << std::endl;
      else if (it->second != 0)
        std::cout << k.name << " collection ended with return code " << it->second << std::endl;
    }
  }

  std::map<std::string, std::string> digests;
  std::map<std::string, FullReport> reports;
  const std::string prefix = o.root + "/inventory/report/";
  broker->on_message([&](const std::string& topic, const std::string& payload) {
    if (!topic.starts_with(prefix)) return false;
    const std::string leaf = topic.substr(prefix.size());
    auto r = zorvik::parse_json_strict(payload);
    if (!r || !r->is_object() || !r->contains("digest") || !(*r)["digest"].is_string()) return false;
    for (const auto& k : kinds) {
      if (leaf != k.digest_leaf && leaf != k.full_leaf) continue;
      if (leaf == k.digest_leaf || !digests.contains(k.name)) {
        digests[k.name] = (*r)["digest"].get<std::string>();
        std::cout << k.name << " " << digests[k.name] << " (" << leaf << ")" << std::endl;
      }
      if (leaf == k.full_leaf) take_chunk(reports[k.name], *r);
    }
    if (digests.size() != kinds.size()) return false;
    for (const auto& k : kinds)
      if (!reports[k.name].complete()) return false;
    return true;
  });
  ZV_TRY(broker->subscribe_and_settle({prefix + "#"}));
  for (const auto& k : kinds) {
    const Json request{{"kind", k.request}};
    ZV_TRY(broker->publish(o.root + "/inventory/control", control_message(request)));
  }
  std::cout << "asked " << o.root << "/inventory/control for the full inventories" << std::endl;
  if (!broker->wait(o.wait)) {
    std::string missing;
    for (const auto& k : kinds)
      if (!digests.contains(k.name) || !reports[k.name].complete()) missing += (missing.empty() ? "" : ", ") + k.name;
    return std::unexpected(Error("no whole " + missing + " report within " + std::to_string(o.wait.count()) + " s"));
  }
  for (const auto& k : kinds) print_summary(k.name, reports[k.name]);
  std::cout << std::flush;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  static const std::map<std::string, Status (*)(const std::vector<std::string>&)> commands = {
      {"key", cmd_key},   {"metadata", cmd_metadata}, {"bundle", cmd_bundle},
      {"plan", cmd_plan}, {"call", cmd_call},         {"digests", cmd_digests}};
  const auto it = commands.find(command);
  if (it == commands.end()) usage();
  Status done;
  try {
    done = it->second(args);
  } catch (const std::exception& e) {
    done = std::unexpected(Error(e.what()));
  }
  if (!done) {
    std::cerr << "zorvik-demo-cloud " << command << ": " << done.error().render() << "\n";
    return 1;
  }
  return 0;
}
