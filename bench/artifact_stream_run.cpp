// The fetching side of artifact_stream.sh: one stream_url_to_file of a URL
// into a file, as the agent fetches a whole artefact, in a process of its own
// so that its peak memory can be read.
//   artifact_stream_run <url> <ca file> <dest>

#include <cstdio>

#include "ota/download/download.hpp"

int main(int argc, char** argv) {
  using namespace zorvik_agent::ota::download;
  if (argc != 4) {
    std::fprintf(stderr, "usage: artifact_stream_run <url> <ca file> <dest>\n");
    return 2;
  }
  HttpsDownloaderOptions options;
  options.ca_file = argv[2];
  auto downloader = HttpsDownloader::create(options);
  if (!downloader) {
    std::fprintf(stderr, "%s\n", downloader.error().render().c_str());
    return 1;
  }
  if (auto st = stream_url_to_file(**downloader, argv[1], argv[3], Redirects::https_only); !st) {
    std::fprintf(stderr, "%s\n", st.error().render().c_str());
    return 1;
  }
  return 0;
}
