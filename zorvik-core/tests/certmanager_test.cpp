// Certificate renewal over a transport that delivers in-process, with a test
// responder that signs the device's request with a test CA.

#include "enrollment/certmanager.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "enrollment/metadata.hpp"
#include "identity_test_support.hpp"
#include "keystore/certificate.hpp"
#include "keystore/key_store.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/test_pki.hpp"
#include "transport/guarded_transport.hpp"
#include "transport/topic.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorvik_core;
using namespace zorvik_core::certmanager;
using zorvik::Status;
using zorvik::testing::eventually;
using zorvik::testing::TestCa;
using zorvik::testing::Validity;

// Delivers every publish to the matching subscriptions on one dispatcher
// thread, as a broker round trip would.
class LoopbackTransport final : public transport::Transport {
 public:
  explicit LoopbackTransport(bool connected = true) : connected_(connected) {
    dispatcher_ = std::thread([this] { dispatch(); });
  }
  ~LoopbackTransport() override { stop_dispatching(); }

  // Delivers nothing more; returns once no handler runs. The fixture calls it
  // before letting its transport go: a handler still running could otherwise
  // hold the last owner of the transport and destroy it on the dispatcher.
  void stop_dispatching() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (dispatcher_.joinable()) dispatcher_.join();
  }

  Status connect() override {
    std::vector<transport::ConnectHandler> hooks;
    {
      std::lock_guard lk(mu_);
      connected_ = true;
      hooks = connect_hooks_;
    }
    for (auto& h : hooks) (*h)();
    return {};
  }
  Status close() override { return {}; }
  Status reload_tls() override {
    std::lock_guard lk(mu_);
    ++reloads_;
    if (fail_reload_) return zorvik::fail("handshake with the new certificate failed");
    return {};
  }
  Status unsubscribe(std::string_view) override { return {}; }
  void on_connect(transport::ConnectHandler h) override {
    std::lock_guard lk(mu_);
    connect_hooks_.push_back(std::move(h));
  }
  void on_disconnect(transport::DisconnectHandler) override {}
  bool is_connected() const override {
    std::lock_guard lk(mu_);
    return connected_;
  }
  Status publish_confirmed(std::string_view t, std::string_view p, std::chrono::nanoseconds) override {
    return publish(t, p);
  }
  Status publish(std::string_view topic, std::string_view payload) override {
    {
      std::lock_guard lk(mu_);
      if (!connected_) return zorvik::fail("transport not connected");
      published_.emplace_back(topic, payload);
      queue_.emplace_back(topic, payload);
    }
    cv_.notify_all();
    return {};
  }
  Status subscribe(std::string_view topic, transport::MessageHandler h) override {
    std::lock_guard lk(mu_);
    subs_.emplace_back(std::string(topic), std::move(h));
    return {};
  }

  // What the cloud sends to the device.
  void inject(std::string topic, std::string payload) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back(std::move(topic), std::move(payload));
    }
    cv_.notify_all();
  }
  size_t published_on(const std::string& topic) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& [t, p] : published_) n += t == topic;
    return n;
  }
  int reloads() const {
    std::lock_guard lk(mu_);
    return reloads_;
  }
  void fail_reload(bool f) {
    std::lock_guard lk(mu_);
    fail_reload_ = f;
  }

 private:
  void dispatch() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto [topic, payload] = std::move(queue_.front());
      queue_.pop_front();
      std::vector<transport::MessageHandler> handlers;
      for (auto& [f, h] : subs_)
        if (topic::mqtt_filter_matches(f, topic)) handlers.push_back(h);
      lk.unlock();
      for (auto& h : handlers) (*h)(topic, payload);
      lk.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool connected_;
  bool fail_reload_ = false;
  int reloads_ = 0;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::vector<std::pair<std::string, std::string>> published_;
  std::vector<std::pair<std::string, transport::MessageHandler>> subs_;
  std::vector<transport::ConnectHandler> connect_hooks_;
  std::thread dispatcher_;
};

enum class Answer { good, expired, leaf_only, other_key, other_ca, silent };

std::string csr_subject_cn(const std::string& csr_pem, std::string* spki = nullptr) {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  if (spki) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(X509_REQ_get0_pubkey(req), &der);
    spki->assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  X509_REQ_free(req);
  return cn;
}

// The cloud side of renewal: answers each request on the renew topic.
class Responder {
 public:
  Responder(LoopbackTransport& t, const TestCa& ca, std::string id) : t_(t), ca_(ca), id_(std::move(id)) {
    other_ca_ = TestCa::create("Someone Else").value();
    t_.subscribe(renew_topic(id_), transport::make_message_handler([this](std::string_view, std::string_view csr) {
                   on_request(std::string(csr));
                 }))
        .value();
  }
  void set(Answer a, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lk(mu_);
    answer_ = a;
    delay_ = delay;
  }
  int requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int most_in_flight() const {
    std::lock_guard lk(mu_);
    return most_in_flight_;
  }
  std::string last_csr() const {
    std::lock_guard lk(mu_);
    return last_csr_;
  }

 private:
  void on_request(std::string csr) {
    Answer a;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(mu_);
      ++requests_;
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
      last_csr_ = csr;
      a = answer_;
      delay = delay_;
    }
    // Answer from another thread, as the cloud would, so that the dispatcher
    // stays free; the thread is joined when the responder goes, so a late
    // answer never outlives the CA it signs with.
    std::jthread answer([this, csr, a, delay] {
      std::this_thread::sleep_for(delay);
      std::string chain;
      switch (a) {
        case Answer::good:
          chain = ca_.sign_csr(csr).value() + ca_.leaf_chain_pem();
          break;
        case Answer::expired:
          chain = ca_.sign_csr(csr, Validity::expired()).value() + ca_.leaf_chain_pem();
          break;
        case Answer::leaf_only:
          chain = ca_.sign_csr(csr).value();
          break;
        case Answer::other_key: {
          std::string key = zorvik::testing::generate_key().value();
          chain = ca_.sign_csr(zorvik::testing::make_csr(key, "lab-7").value()).value() + ca_.leaf_chain_pem();
          break;
        }
        case Answer::other_ca:
          chain = other_ca_.sign_csr(csr).value();
          break;
        case Answer::silent:
          break;
      }
      {
        std::lock_guard lk(mu_);
        --in_flight_;
      }
      if (a == Answer::silent) return;
      nlohmann_answer(chain);
    });
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(answer));
  }
  void nlohmann_answer(const std::string& chain) {
    std::string escaped;
    for (char c : chain) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    t_.inject(renewed_topic(id_), R"({"cert_id":"c-2","serial":"s-2","not_after":"2030-01-01T00:00:00Z",)"
                                  R"("pem_cert_chain":")" +
                                      escaped + R"("})");
  }

  LoopbackTransport& t_;
  const TestCa& ca_;
  TestCa other_ca_;
  std::string id_;
  mutable std::mutex mu_;
  Answer answer_ = Answer::good;
  std::chrono::milliseconds delay_{0};
  int requests_ = 0;
  int in_flight_ = 0;
  int most_in_flight_ = 0;
  std::string last_csr_;
  std::vector<std::jthread> answers_;  // last: joined before the rest goes
};

class CertManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZORVIK_KEY_PREFERENCE", "software_only").unset("ZORVIK_CERT_RENEW_FORCE");
    root_ = TestCa::create("Device Root").value();
    device_ca_ = root_.create_intermediate("Device Issuing CA").value();
    keystore::SoftwareKeyStore(certs()).create("device", keystore::KeyAlgorithm::ecdsa_p256).value();
    install_cert(Validity::for_next(10 * 24h));
    zorvik::write_file_atomic(certs() / "ca.pem", root_.cert_pem()).value();
    enrollment::Metadata meta;
    meta.device_id = "lab-7";
    meta.platform_device_id = "plat-9";
    meta.serial = "s-1";
    enrollment::write_metadata(certs() / "metadata.json", meta).value();
  }

  void install_cert(Validity v) {
    std::string key = zorvik::read_file(certs() / "device.key").value();
    std::string csr = zorvik::testing::make_csr(key, "lab-7").value();
    zorvik::write_file_atomic(certs() / "device.crt", device_ca_.sign_csr(csr, v).value() + device_ca_.leaf_chain_pem())
        .value();
  }

  ConnectionConfig connection() const {
    ConnectionConfig c;
    c.device_id = "lab-7";
    c.cert_dir = certs().string();
    c.mqtt.tls.client_cert_path = (certs() / "device.crt").string();
    c.mqtt.tls.client_key_path = (certs() / "device.key").string();
    c.cert_renewal.enabled = true;
    c.cert_renewal.renew_window_days = 30;
    c.cert_renewal.check_interval = 1h;
    c.cert_renewal.renew_timeout = 5s;
    return c;
  }

  void TearDown() override {
    responder_.reset();  // its last answers are delivered or queued
    if (transport_) transport_->stop_dispatching();
  }

  std::shared_ptr<LoopbackTransport> make_transport(bool connected = true) {
    transport_ = std::make_shared<LoopbackTransport>(connected);
    responder_ = std::make_unique<Responder>(*transport_, device_ca_, "lab-7");
    return transport_;
  }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"device.crt", "device.key", "metadata.json"})
      out[f] = zorvik::read_file(certs() / f).value_or("<missing>");
    return out;
  }

  fs::path certs() const { return dir_ / "certs"; }

  zorvik::testing::ScopedEnv env_;
  zorvik::testing::TempDir dir_;
  TestCa root_;
  TestCa device_ca_;
  std::shared_ptr<LoopbackTransport> transport_;
  std::unique_ptr<Responder> responder_;
};

TEST_F(CertManagerTest, ADueCertificateIsRenewedWithTheSameKeyAndTlsReloaded) {
  auto t = make_transport();
  std::string key_before = zorvik::read_file(certs() / "device.key").value();
  std::string crt_before = zorvik::read_file(certs() / "device.crt").value();
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->config().platform_device_id, "lab-7");
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return t->reloads() == 1; }));
  mgr->stop();

  std::string spki;
  EXPECT_EQ(csr_subject_cn(responder_->last_csr(), &spki), "lab-7");
  auto key = keystore::SoftwareKeyHandle::from_pkcs8_pem(key_before).value()->public_key_der().value();
  EXPECT_EQ(spki, std::string(key.begin(), key.end()));
  EXPECT_EQ(zorvik::read_file(certs() / "device.key").value(), key_before);
  struct stat st {};
  ASSERT_EQ(::stat((certs() / "device.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string crt = zorvik::read_file(certs() / "device.crt").value();
  EXPECT_NE(crt, crt_before);
  EXPECT_GT(keystore::parse_leaf_summary(crt)->not_after - keystore::parse_leaf_summary(crt_before)->not_after,
            300 * 86400);
  auto meta = enrollment::load_metadata(certs() / "metadata.json").value();
  EXPECT_EQ(meta.serial, "s-2");
  EXPECT_EQ(meta.cert_id, "c-2");
  EXPECT_EQ(meta.not_after, "2030-01-01T00:00:00Z");
  EXPECT_EQ(meta.platform_device_id, "plat-9");
  EXPECT_FALSE(fs::exists(certs() / "device.crt.new"));
}

// Runs single attempts the way the manager does, with a waiter of the test's own.
class AttemptTest : public CertManagerTest {
 protected:
  void SetUp() override {
    CertManagerTest::SetUp();
    t_ = make_transport();
    config_ = CertManager::from_connection(connection(), {}, t_)->config();
    t_->subscribe(renewed_topic("lab-7"),
                  transport::make_message_handler([this](std::string_view, std::string_view payload) {
                    if (auto a = parse_renewed_response(payload)) waiter_.offer(std::move(*a));
                  }))
        .value();
  }
  Status attempt(bool force) { return renew_if_needed_impl(config_, *t_, waiter_, lock_, force); }

  std::shared_ptr<LoopbackTransport> t_;
  CertManagerConfig config_;
  RenewalWaiter waiter_;
  std::mutex lock_;
};

TEST_F(AttemptTest, AnswersThatDoNotFitTheRequestLeaveTheFilesUntouched) {
  auto before = files();
  struct Case {
    Answer answer;
    std::string error;
  };
  for (const Case& c : {Case{Answer::expired, "renewed certificate is already expired"},
                        Case{Answer::leaf_only, "renewed certificate chain does not lead to the configured CA: "},
                        Case{Answer::other_key, "renewed certificate is for another key"},
                        Case{Answer::other_ca, "renewed certificate chain does not lead to the configured CA: "}}) {
    SCOPED_TRACE(c.error);
    responder_->set(c.answer);
    auto st = attempt(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().render().rfind(c.error, 0), 0u) << st.error().render();
    EXPECT_EQ(files(), before);
  }
  EXPECT_EQ(t_->reloads(), 0);
}

TEST_F(AttemptTest, AFailedTlsReloadPutsThePreviousPairBack) {
  auto before = files();
  t_->fail_reload(true);
  auto st = attempt(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().render().find("handshake with the new certificate failed"), std::string::npos);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(t_->reloads(), 2);  // the failed one, then the one with the old pair
}

TEST_F(AttemptTest, OnlyADueOrForcedAttemptAsksTheCloud) {
  install_cert(Validity::for_next(31 * 24h));
  EXPECT_TRUE(attempt(false));
  EXPECT_EQ(responder_->requests(), 0);
  env_.set("ZORVIK_CERT_RENEW_FORCE", " YES ");
  EXPECT_TRUE(attempt(false));
  EXPECT_EQ(responder_->requests(), 1);
  EXPECT_EQ(t_->reloads(), 1);
}

TEST_F(AttemptTest, ALateAnswerChangesNothing) {
  config_.renew_timeout = 200ms;
  responder_->set(Answer::good, 1s);
  auto before = files();
  auto st = attempt(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().render(), "timed out waiting for renewed certificate");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(t_->reloads(), 0);
}

TEST_F(AttemptTest, WithoutAKeyANewOneIsMadeAndWrittenBesideItsCertificate) {
  fs::remove(certs() / "device.key");
  ASSERT_TRUE(attempt(true));
  std::string key = zorvik::read_file(certs() / "device.key").value();
  auto spki = keystore::SoftwareKeyHandle::from_pkcs8_pem(key).value()->public_key_der().value();
  std::string csr_spki;
  csr_subject_cn(responder_->last_csr(), &csr_spki);
  EXPECT_EQ(csr_spki, std::string(spki.begin(), spki.end()));
}

TEST_F(CertManagerTest, AFloodOfPromptsMakesOneAttemptAtATime) {
  auto t = make_transport();
  install_cert(Validity::for_next(90 * 24h));  // not due: only prompts renew
  responder_->set(Answer::good, 300ms);
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return mgr->attempts_finished() == 1; }));
  for (int i = 0; i < 200; ++i) t->inject(renew_prompt_topic("lab-7"), R"({"action":" RENEW "})");
  ASSERT_TRUE(eventually([&] { return responder_->requests() >= 1 && t->reloads() == responder_->requests(); }));
  std::this_thread::sleep_for(800ms);
  mgr->stop();
  EXPECT_EQ(responder_->most_in_flight(), 1);
  EXPECT_LE(responder_->requests(), 2);
  EXPECT_LE(mgr->attempts_finished(), 3u);
}

TEST_F(CertManagerTest, StopEndsARenewalWaitingForItsAnswer) {
  auto t = make_transport();
  install_cert(Validity::for_next(24h));  // due at once
  responder_->set(Answer::good, 3s);      // well inside the answer timeout, but late
  auto before = files();
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return responder_->requests() == 1; }));
  mgr->stop();
  // The stop did not sit out the wait: the answer was never taken.
  EXPECT_EQ(mgr->attempts_finished(), 1u);
  EXPECT_EQ(t->reloads(), 0);
  EXPECT_EQ(files(), before);
}

// A second start replaces the runner: the first one's wait ends at once
// rather than installing its late answer, and the new runner asks again.
TEST_F(CertManagerTest, RestartEndsThePreviousRunnerBeforeStartingAnother) {
  auto t = make_transport();
  install_cert(Validity::for_next(24h));  // due at once
  responder_->set(Answer::good, 2s);
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return responder_->requests() == 1; }));
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return responder_->requests() == 2 && t->reloads() == 1; }));
  mgr->stop();
}

TEST_F(CertManagerTest, APromptOtherThanRenewOnlyRenewsWhenDue) {
  auto t = make_transport();
  install_cert(Validity::for_next(90 * 24h));
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return mgr->attempts_finished() == 1; }));
  t->inject(renew_prompt_topic("lab-7"), R"({"action":"check","expires_at":"x"})");
  ASSERT_TRUE(eventually([&] { return mgr->attempts_finished() == 2; }));
  EXPECT_EQ(responder_->requests(), 0);
}

TEST_F(CertManagerTest, TheFirstConnectAfterStartRetriesADueRenewal) {
  auto t = make_transport(false);
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return mgr->attempts_finished() == 1; }));
  EXPECT_EQ(responder_->requests(), 0);
  ASSERT_TRUE(t->connect());
  // Well before the not-connected retry, the connect itself brings the attempt.
  EXPECT_TRUE(eventually([&] { return t->reloads() == 1; }, 5s));
}

TEST_F(CertManagerTest, AnExpiredCertificateClosesTheGateUntilRenewalOpensIt) {
  identity_test::LogCapture log("info");
  install_cert(Validity::expired());
  auto t = make_transport();
  auto guarded =
      std::make_shared<transport::GuardedTransport>(transport::GuardedTransport(t, 0).with_root_topic("zorvik/lab-7"));
  auto mgr = CertManager::from_connection(connection(), {}, guarded);
  ASSERT_TRUE(mgr);
  mgr->set_publish_gate(guarded->publish_gate());
  std::vector<std::string> reported;
  EXPECT_TRUE(mgr->pause_publishing_if_expired([&](const std::string& m) { reported.push_back(m); }));
  EXPECT_EQ(reported, std::vector<std::string>{"device certificate is expired: publishing is paused until renewal "
                                               "succeeds. Modules still start, so local work continues."});
  auto paused = guarded->publish("/zorvik/lab-7/status", "x");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().render(),
            "device certificate is expired; publishing to \"/zorvik/lab-7/status\" is paused until renewal succeeds");

  ASSERT_TRUE(mgr->start());
  ASSERT_TRUE(eventually([&] { return !guarded->publish_gate()->load(); }));
  EXPECT_TRUE(guarded->publish("/zorvik/lab-7/status", "x"));
  mgr->request_attempt(true);
  ASSERT_TRUE(eventually([&] { return t->reloads() == 2; }));
  mgr->stop();
  EXPECT_EQ(log.count("device certificate renewed; publishing resumed"), 1u);
}

TEST_F(CertManagerTest, ConstructionFollowsTheConnection) {
  auto t = std::make_shared<LoopbackTransport>();
  ConnectionConfig off = connection();
  off.cert_renewal.enabled = false;
  EXPECT_FALSE(CertManager::from_connection(off, {}, t));
  ConnectionConfig blank = connection();
  blank.device_id = " ";
  EXPECT_FALSE(CertManager::from_connection(blank, {}, t));

  ConnectionConfig nowhere = connection();
  nowhere.cert_dir.clear();
  nowhere.mqtt.tls.client_cert_path = "device.crt";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(CertManager::from_connection(nowhere, {}, t));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARN certificate renewal disabled: no cert directory is configured (set connection.cert_dir, or "
            "connection.mqtt.tls.client_cert_path)\n");

  ConnectionConfig narrow = connection();
  narrow.cert_renewal.renew_window_days = 0;
  narrow.cert_renewal.check_interval.reset();
  narrow.cert_renewal.renew_timeout.reset();
  auto mgr = CertManager::from_connection(narrow, {}, t);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->config().renew_window_days, 1);
  EXPECT_EQ(mgr->config().check_interval, 21600s);
  EXPECT_EQ(mgr->config().renew_timeout, 60s);
}

TEST_F(CertManagerTest, TopicsUseTheCertificateSerialNumberAsPlatformId) {
  // A certificate whose subject carries serialNumber=plat-9.
  std::string key_pem = zorvik::read_file(certs() / "device.key").value();
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("lab-7"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(" plat-9 "),
                             -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(out, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string csr(data, static_cast<size_t>(n));
  BIO_free(out);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  zorvik::write_file_atomic(certs() / "device.crt", device_ca_.sign_csr(csr).value()).value();

  auto t = std::make_shared<LoopbackTransport>();
  auto mgr = CertManager::from_connection(connection(), {}, t);
  ASSERT_TRUE(mgr);
  EXPECT_EQ(mgr->config().platform_device_id, "plat-9");
  EXPECT_EQ(renew_topic(mgr->config().platform_device_id), "$vantrel/devices/plat-9/cert/renew");
}

}  // namespace
