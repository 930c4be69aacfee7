// A loopback HTTPS server for checks that run a whole program against it:
//   zorvik-test-https-files <CA file to write> <folder> <port>...
// listens on each port with one certificate of a fresh test CA (for
// "localhost" and 127.0.0.1), writes that CA's certificate to the file, and
// prints "ready". A GET is answered with the file of that path under the
// folder, read at each request so the caller can change it between runs;
// anything else, and a path naming no file, gets 404. Every request is
// printed as "<port> <method> <target>". Ends when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/https_server.hpp"
#include "testing/test_pki.hpp"

namespace fs = std::filesystem;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::HttpsServer;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <CA file> <folder> <port>...\n", argv[0]);
    return 2;
  }
  const fs::path caFile = argv[1];
  const fs::path folder = fs::absolute(argv[2]);
  auto ca = zorvik::testing::TestCa::create("Zorvik Check Root CA");
  if (!ca) {
    std::fprintf(stderr, "test CA: %s\n", ca.error().message().c_str());
    return 1;
  }
  std::mutex printing;
  std::vector<std::unique_ptr<HttpsServer>> servers;
  for (int i = 3; i < argc; ++i) {
    const int port = std::atoi(argv[i]);
    auto started = HttpsServer::start({.ca = *ca, .port = static_cast<std::uint16_t>(port)});
    if (!started) {
      std::fprintf(stderr, "port %d: %s\n", port, started.error().message().c_str());
      return 1;
    }
    auto logged = [&printing, port](const HttpRequest& request) {
      std::lock_guard lock(printing);
      std::cout << port << ' ' << request.method << ' ' << request.target << std::endl;
    };
    (*started)->handle("GET", "*", [logged, folder](const HttpRequest& request) {
      logged(request);
      const fs::path file = (folder / fs::path(request.path).relative_path()).lexically_normal();
      std::ifstream in(file, std::ios::binary);
      if (request.path.find("..") != std::string::npos || !in) return HttpResponse{.status = 404, .body = "none"};
      std::ostringstream body;
      body << in.rdbuf();
      return HttpResponse{.status = 200, .body = body.str(), .content_type = "application/json"};
    });
    for (const char* method : {"POST", "PUT", "DELETE"})
      (*started)->handle(method, "*", [logged](const HttpRequest& request) {
        logged(request);
        return HttpResponse{.status = 404, .body = "none"};
      });
    servers.push_back(std::move(*started));
  }
  {
    std::ofstream out(caFile, std::ios::trunc);
    out << ca->cert_pem();
    if (!out.flush()) {
      std::fprintf(stderr, "could not write %s\n", caFile.c_str());
      return 1;
    }
  }
  fs::permissions(caFile, fs::perms(0644));
  {
    std::lock_guard lock(printing);
    std::cout << "ready" << std::endl;
  }
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (auto& server : servers) server->stop();
  return 0;
}
