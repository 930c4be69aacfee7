#include "testing/mosquitto_broker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "common/fs.hpp"
#include "testing/free_port.hpp"

namespace zorvik::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool is_tls(MqttListenerKind k) {
  return k == MqttListenerKind::tls || k == MqttListenerKind::websockets_tls;
}
bool is_websockets(MqttListenerKind k) {
  return k == MqttListenerKind::websockets || k == MqttListenerKind::websockets_tls;
}

std::string listener_url(MqttListenerKind kind, uint16_t port) {
  switch (kind) {
    case MqttListenerKind::tcp:
      return fmt::format("mqtt://127.0.0.1:{}", port);
    case MqttListenerKind::tls:
      return fmt::format("mqtts://127.0.0.1:{}", port);
    case MqttListenerKind::websockets:
      return fmt::format("ws://127.0.0.1:{}/mqtt", port);
    case MqttListenerKind::websockets_tls:
      return fmt::format("wss://127.0.0.1:{}/mqtt", port);
  }
  return {};
}

std::string tail(const std::string& text, size_t max = 2000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Reaps `pid` if it has exited; true when it is gone.
bool reaped(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

MosquittoBroker::MosquittoBroker(BrokerOptions options, TestCa ca)
    : options_(std::move(options)), ca_(std::move(ca)), dir_(tmp_.path()) {}

MosquittoBroker::~MosquittoBroker() {
  (void)stop();
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::start(BrokerOptions options) {
  if (options.listeners.empty()) return fail("start mosquitto: no listeners requested");
  TestCa ca = options.ca ? *options.ca : ZV_TRY_CTX(TestCa::create(), "start mosquitto");
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker(std::move(options), std::move(ca)));
  ZV_TRY_CTX(broker->write_files(), "start mosquitto");
  // A port picked free may be taken by another test before the broker binds
  // it; then try again on fresh ports.
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    broker->listeners_.clear();
    for (const auto& spec : broker->options_.listeners) {
      uint16_t port = ZV_TRY_CTX(free_port(), "start mosquitto");
      broker->listeners_.push_back({spec, port, listener_url(spec.kind, port)});
    }
    broker->helper_port_ = ZV_TRY_CTX(free_port(), "start mosquitto");
    ZV_TRY_CTX(broker->write_config(), "start mosquitto");
    size_t log_before = broker->log().size();
    auto started = broker->spawn_and_wait();
    if (started) return broker;
    last = std::move(started.error());
    std::string log = broker->log();
    if (log.find("Address already in use", log_before) == std::string::npos &&
        log.find("Unable to create websockets listener", log_before) == std::string::npos)
      break;
  }
  return fail(std::move(last).context("start mosquitto"));
}

Status MosquittoBroker::write_files() {
  ZV_TRY(write_pem(ca_cert_path(), ca_.bundle_pem()));
  auto server = ZV_TRY(ca_.issue_server());
  ZV_TRY(write_pem(dir_ / "server.key", server.key_pem, 0600));
  ZV_TRY(write_pem(server_cert_path(), server.full_chain_pem()));
  auto client = ZV_TRY(ca_.issue({.common_name = options_.client_common_name,
                                  .usage = CertUsage::client,
                                  .organization = options_.client_organization,
                                  .serial_number = options_.client_serial_number}));
  ZV_TRY(write_pem(client_key_path(), client.key_pem, 0600));
  ZV_TRY(write_pem(client_cert_path(), client.full_chain_pem()));
  if (options_.acl) ZV_TRY(write_pem(dir_ / "acl", *options_.acl, 0600));
  return {};
}

Status MosquittoBroker::write_config() {
  std::string conf;
  auto line = [&conf](std::string_view text) {
    conf += text;
    conf += '\n';
  };
  line("per_listener_settings false");
  line(options_.allow_anonymous ? "allow_anonymous true" : "allow_anonymous false");
  if (options_.persistence) {
    line("persistence true");
    line("persistence_location " + dir_.string() + "/");
  } else {
    line("persistence false");
  }
  line("log_dest stderr");
  line(options_.verbose ? "log_type all" : "log_type error\nlog_type warning\nlog_type notice\nlog_type information");
  line("connection_messages true");
  if (options_.acl) line("acl_file " + (dir_ / "acl").string());
  for (const auto& extra : options_.extra_config) line(extra);
  // mosquitto refuses to keep running as root unless told which user to be;
  // staying root keeps the test's files readable.
  if (::geteuid() == 0) line("user root");

  bool any_plain_socket = false;
  for (const auto& l : listeners_) {
    line(fmt::format("\nlistener {} 127.0.0.1", l.port));
    // Without this the WebSocket listener ignores the address and binds every interface.
    line("socket_domain ipv4");
    line(is_websockets(l.spec.kind) ? "protocol websockets" : "protocol mqtt");
    if (!is_websockets(l.spec.kind)) any_plain_socket = true;
    if (is_tls(l.spec.kind)) {
      line("cafile " + ca_cert_path().string());
      line("certfile " + server_cert_path().string());
      line("keyfile " + (dir_ / "server.key").string());
      line(l.spec.require_certificate ? "require_certificate true" : "require_certificate false");
      if (l.spec.use_identity_as_username) line("use_identity_as_username true");
    }
  }
  // This mosquitto build exits with "Unable to start any listening sockets"
  // when every listener is a WebSocket one, so add an unused TCP listener.
  if (!any_plain_socket) {
    line(fmt::format("\nlistener {} 127.0.0.1", helper_port_));
    line("protocol mqtt");
  }
  return write_file_atomic(config_path(), conf, 0600);
}

Status MosquittoBroker::spawn_and_wait() {
  size_t log_from = log().size();
  int log_fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return fail(Error::from_errno("open " + log_path().string(), errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(log_fd);
    return fail(Error::from_errno("open /dev/null", errno));
  }
  const std::string conf = config_path().string();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    ::close(null_fd);
    return fail(Error::from_errno("fork", errno));
  }
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // The broker must not outlive a test process that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);
    ::close_range(3, ~0U, 0);
    ::execl(program, program, "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  pid_ = pid;

  auto deadline = Clock::now() + options_.start_timeout;
  while (Clock::now() < deadline) {
    if (reaped(pid_)) {
      pid_ = -1;
      return fail(Error("mosquitto exited while starting").caused_by(tail(log().substr(log_from))));
    }
    // "running" is logged once every listener is bound; the connects make sure
    // the ports are ours and accepting.
    bool ready = log().find(" running", log_from) != std::string::npos;
    for (const auto& l : listeners_) ready = ready && port_accepts(l.port);
    if (ready) return {};
    std::this_thread::sleep_for(10ms);
  }
  (void)stop();
  return fail(Error("mosquitto did not accept connections in time").caused_by(tail(log().substr(log_from))));
}

Status MosquittoBroker::stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + 10s;
  while (!reaped(pid_)) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      // Under heavy load the broker can miss its shutdown turn; the test only
      // needs it gone.
      return {};
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  return {};
}

Status MosquittoBroker::start_again() {
  if (running()) return fail("restart mosquitto: still running");
  return with_context(spawn_and_wait(), "restart mosquitto");
}

Status MosquittoBroker::restart() {
  ZV_TRY(stop());
  return start_again();
}

uint16_t MosquittoBroker::port(MqttListenerKind kind) const {
  for (const auto& l : listeners_)
    if (l.spec.kind == kind) return l.port;
  return 0;
}

std::string MosquittoBroker::url(MqttListenerKind kind) const {
  for (const auto& l : listeners_)
    if (l.spec.kind == kind) return l.url;
  return {};
}

std::string MosquittoBroker::log() const {
  return read_file(log_path()).value_or(std::string());
}

bool MosquittoBroker::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout, size_t from) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (log().find(needle, from) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Status MosquittoBroker::publish(std::string_view topic, std::string_view payload, const Publish& how) const {
  RunOptions o;
  o.args = {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port()), "-q", "1", "-t",
            std::string(topic)};
  if (how.retain) o.args.push_back("-r");
  if (!how.client_id.empty()) o.args.insert(o.args.end(), {"-i", how.client_id});
  if (payload.empty()) {
    o.args.push_back("-n");
  } else {
    o.args.push_back("-s");
    o.stdin_data = std::string(payload);
  }
  auto r = run_process(o);
  if (r.status != 0) return fail(fmt::format("mosquitto_pub to {} exited {}: {}", topic, r.status, r.err));
  return {};
}

}  // namespace zorvik::testing
