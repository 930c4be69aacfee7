// The serving side of artifact_stream.sh: the loopback HTTPS test server with
// one generated body of the given size at /artefact. Prints "<url> <ca file>"
// and serves until its standard input ends.
//   artifact_stream_serve <bytes>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "testing/https_server.hpp"

int main(int argc, char** argv) {
  using namespace zorvik::testing;
  if (argc != 2) {
    std::fprintf(stderr, "usage: artifact_stream_serve <bytes>\n");
    return 2;
  }
  const std::uint64_t size = std::stoull(argv[1]);
  auto server = HttpsServer::start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().render().c_str());
    return 1;
  }
  (*server)->handle("GET", "/artefact", [size](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.generated =
        GeneratedBody{[](std::uint64_t, std::span<char> out) { std::memset(out.data(), 'a', out.size()); }, size};
    return r;
  });
  std::printf("%s %s\n", (*server)->url("/artefact").c_str(), (*server)->ca_cert_path().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
