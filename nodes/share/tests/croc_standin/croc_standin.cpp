// A stand-in for croc in the share worker's tests. It answers the two croc
// command lines the worker runs,
//
//   croc --yes --quiet --disable-clipboard send --transport relay -- <item>
//   croc --yes --quiet --disable-clipboard --overwrite --out <folder>
//
// reading the share code, relay address and relay password from
// CROC_SECRET, CROC_RELAY and CROC_PASS, and moves the file or folder from
// the sender to the receiver through a relay on loopback:
//
//   lumbra-share-croc-standin relay --listen-file <file> [--pass <password>]
//       [--log <file>] [--peer-wait-ms <ms>] [--pair-delay-ms <ms>]
//       [--stall-after <bytes>] [--stall-pairs <n>]
//
// The relay writes "127.0.0.1:<port>" to the listen file once it accepts,
// pairs a sender and a receiver that give the same code (and its password),
// and logs "<role> <code>" for every client. A client whose partner does not
// come within --peer-wait-ms (a minute unless given) is dropped, so its
// croc exits 1 (as croc does when the other side is not there). The default
// outlasts the worker's wait before it starts croc again, so two workers that
// start some seconds apart still meet. A pair waits --pair-delay-ms before
// bytes move (so that a meter sees croc idle first). The first --stall-pairs pairs stop
// forwarding after --stall-after bytes, so the transfer hangs.
//
// Every client run appends one JSON line to $HOME/croc-standin.jsonl: its
// arguments, environment, working folder, whether it leads its process
// group and where its standard streams go. The receiver sizes each file
// before writing it (so a file still arriving is sparse) and replaces what
// is in its way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool write_text(int fd, const std::string& s) {
  return write_all(fd, s.data(), s.size());
}

bool read_exact(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool read_line(int fd, std::string& line) {
  line.clear();
  for (char c; read_exact(fd, &c, 1);) {
    if (c == '\n') return true;
    line += c;
    if (line.size() > 65536) return false;
  }
  return false;
}

std::string fd_target(int fd) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

// ---- relay ----

struct Options {
  std::string listen_file, pass, log;
  long peer_wait_ms = 60000;
  long pair_delay_ms = 0;
  std::uint64_t stall_after = 0;
  int stall_pairs = 0;
};

struct Waiting {
  int fd;
  std::string role, secret;
  int partner = -1;
};

std::mutex g_mutex;
std::condition_variable g_paired;
std::list<Waiting*> g_waiting;
int g_pairs = 0;

// Copies `from` to `to`; with `limit` stops forwarding after that many bytes
// and only waits for `from` to go away.
void forward(int from, int to, std::uint64_t limit) {
  std::vector<char> buf(65536);
  std::uint64_t moved = 0;
  for (;;) {
    std::size_t want = buf.size();
    if (limit != 0) {
      if (moved >= limit) {
        pollfd hang{from, 0, 0};
        while (::poll(&hang, 1, -1) < 0 && errno == EINTR) {
        }
        break;
      }
      want = std::min<std::uint64_t>(want, limit - moved);
    }
    const ssize_t n = ::read(from, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(to, buf.data(), static_cast<std::size_t>(n))) break;
    moved += static_cast<std::uint64_t>(n);
  }
  ::shutdown(to, SHUT_WR);
}

void client(int fd, const Options& options) {
  std::string hello;
  if (!read_line(fd, hello)) {
    ::close(fd);
    return;
  }
  // "<role>\t<password>\t<code>"
  const auto a = hello.find('\t'), b = hello.find('\t', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) {
    ::close(fd);
    return;
  }
  Waiting me{fd, hello.substr(0, a), hello.substr(b + 1)};
  const std::string pass = hello.substr(a + 1, b - a - 1);
  if (!options.log.empty()) {
    std::lock_guard lock(g_mutex);
    std::ofstream(options.log, std::ios::app) << me.role << " " << me.secret << "\n";
  }
  if (pass != options.pass) {
    write_text(fd, "ERR\n");
    ::close(fd);
    return;
  }
  std::unique_lock lock(g_mutex);
  for (auto it = g_waiting.begin(); it != g_waiting.end(); ++it) {
    Waiting* other = *it;
    if (other->secret != me.secret || other->role == me.role || other->partner >= 0) continue;
    other->partner = fd;
    g_waiting.erase(it);
    const bool stall = g_pairs++ < options.stall_pairs;
    const int sender = me.role == "send" ? fd : other->fd;
    const int receiver = me.role == "send" ? other->fd : fd;
    lock.unlock();
    g_paired.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(options.pair_delay_ms));
    write_text(sender, "OK\n");
    write_text(receiver, "OK\n");
    std::thread back(forward, receiver, sender, 0);
    forward(sender, receiver, stall ? std::max<std::uint64_t>(1, options.stall_after) : 0);
    back.join();
    ::close(sender);
    ::close(receiver);
    return;
  }
  g_waiting.push_back(&me);
  if (!g_paired.wait_for(lock, std::chrono::milliseconds(options.peer_wait_ms), [&] { return me.partner >= 0; })) {
    g_waiting.remove(&me);
    lock.unlock();
    ::close(fd);
  }
  // Paired: the partner's thread forwards and closes both.
}

int relay(int argc, char** argv) {
  Options options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen-file")
      options.listen_file = value;
    else if (flag == "--pass")
      options.pass = value;
    else if (flag == "--log")
      options.log = value;
    else if (flag == "--peer-wait-ms")
      options.peer_wait_ms = std::stol(value);
    else if (flag == "--pair-delay-ms")
      options.pair_delay_ms = std::stol(value);
    else if (flag == "--stall-after")
      options.stall_after = std::stoull(value);
    else if (flag == "--stall-pairs")
      options.stall_pairs = std::stoi(value);
    else
      return 2;
  }
  if (options.listen_file.empty()) return 2;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  const std::string temp = options.listen_file + ".tmp";
  std::ofstream(temp) << "127.0.0.1:" << ntohs(addr.sin_port) << "\n";
  if (::rename(temp.c_str(), options.listen_file.c_str()) != 0) return 1;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(client, fd, options).detach();
  }
}

// ---- croc ----

int connect_relay(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

bool send_file(int sock, const fs::path& file, const std::string& relative) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  bool ok =
      write_text(sock, "F " + std::to_string(st.st_size) + " " + std::to_string(relative.size()) + "\n" + relative);
  std::vector<char> buf(65536);
  for (off_t left = st.st_size; ok && left > 0;) {
    const ssize_t n = ::read(fd, buf.data(), std::min<off_t>(left, static_cast<off_t>(buf.size())));
    if (n <= 0) {
      ok = false;
      break;
    }
    ok = write_all(sock, buf.data(), static_cast<std::size_t>(n));
    left -= n;
  }
  ::close(fd);
  return ok;
}

bool send_tree(int sock, const fs::path& path, const std::string& relative) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return send_file(sock, path, relative);
  if (!S_ISDIR(st.st_mode)) return false;
  if (!write_text(sock, "D " + std::to_string(relative.size()) + "\n" + relative)) return false;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    return false;
  }
  for (const auto& n : names)
    if (!send_tree(sock, path / n, relative + "/" + n)) return false;
  return true;
}

// A relative path of plain names only.
bool safe_relative(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (const auto& part : fs::path(relative))
    if (part == ".." || part == "." || part.empty()) return false;
  return true;
}

bool receive_tree(int sock, const fs::path& out) {
  for (std::string header;;) {
    if (!read_line(sock, header)) return false;
    if (header == "E") return true;
    std::uint64_t size = 0, name_len = 0;
    const bool file = header.rfind("F ", 0) == 0;
    if (file) {
      if (std::sscanf(header.c_str(), "F %lu %lu", &size, &name_len) != 2) return false;
    } else if (std::sscanf(header.c_str(), "D %lu", &name_len) != 1) {
      return false;
    }
    std::string relative(name_len, '\0');
    if (!read_exact(sock, relative.data(), relative.size()) || !safe_relative(relative)) return false;
    const fs::path target = out / relative;
    std::error_code ec;
    if (!file) {
      if (fs::is_directory(fs::symlink_status(target, ec))) continue;
      fs::remove_all(target, ec);
      if (::mkdir(target.c_str(), 0755) != 0) return false;
      continue;
    }
    if (!fs::is_regular_file(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
    std::vector<char> buf(65536);
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t want = std::min<std::uint64_t>(left, buf.size());
      if (!read_exact(sock, buf.data(), want) || ::write(fd, buf.data(), want) != static_cast<ssize_t>(want)) {
        ::close(fd);
        return false;
      }
      left -= want;
    }
    ::close(fd);
  }
}

void record(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  nlohmann::json args = nlohmann::json::array(), env = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::error_code ec;
  const nlohmann::json line = {{"args", args},
                               {"env", env},
                               {"cwd", fs::current_path(ec).string()},
                               {"pid", ::getpid()},
                               {"group_leader", ::getpgrp() == ::getpid()},
                               {"streams", {fd_target(0), fd_target(1), fd_target(2)}}};
  std::ofstream(fs::path(home) / "croc-standin.jsonl", std::ios::app) << line.dump() << "\n";
}

int croc(int argc, char** argv) {
  record(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> common = {"--yes", "--quiet", "--disable-clipboard"};
  if (args.size() < 3 || !std::equal(common.begin(), common.end(), args.begin())) return 2;
  std::string role;
  if (args.size() == 8 && args[3] == "send" && args[4] == "--transport" && args[5] == "relay" && args[6] == "--") {
    role = "send";
  } else if (args.size() == 6 && args[3] == "--overwrite" && args[4] == "--out") {
    role = "receive";
  } else {
    return 2;
  }
  const char* secret = std::getenv("CROC_SECRET");
  const char* relay_at = std::getenv("CROC_RELAY");
  const char* pass = std::getenv("CROC_PASS");
  if (!secret || !relay_at || !pass) return 3;
  const int sock = connect_relay(relay_at);
  if (sock < 0) return 1;
  std::string answer;
  if (!write_text(sock, role + "\t" + pass + "\t" + secret + "\n") || !read_line(sock, answer) || answer != "OK")
    return 1;
  if (role == "send") {
    const fs::path item = args[7];
    if (!send_tree(sock, item, item.filename().string()) || !write_text(sock, "E\n")) return 1;
    ::shutdown(sock, SHUT_WR);
    return read_line(sock, answer) && answer == "DONE" ? 0 : 1;
  }
  if (!receive_tree(sock, args[5])) return 1;
  return write_text(sock, "DONE\n") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "relay") return relay(argc, argv);
  return croc(argc, argv);
}
