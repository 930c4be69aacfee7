#pragma once
// A copy of the build's app bundle for tests that run the helper from an app:
// its signed receipt, agent and launcher, and an agent-job program that
// records its pid and stays up, so a started agent job shows.

#include <filesystem>
#include <fstream>
#include <string>

namespace zorvik::lumbra::testing {

// <at>/Contents/{Helpers,Resources,MacOS} (folders 0755) around the copied
// files of `build`'s Resources; with `badAgent` the agent's last byte is
// changed, so it no longer matches its receipt. The agent-job program
// writes its pid to `startedFile`, then sleeps.
inline void copyAppBundle(const std::filesystem::path& build, const std::filesystem::path& at, bool badAgent,
                          const std::filesystem::path& startedFile) {
  namespace fs = std::filesystem;
  for (const char* folder : {"Contents/Helpers", "Contents/Resources", "Contents/MacOS"})
    fs::create_directories(at / folder);
  for (const char* file : {"initial-release.json", "zorvik-agent", "zorvik-launcher"})
    fs::copy_file(build / "Contents/Resources" / file, at / "Contents/Resources" / file);
  if (badAgent) {
    std::fstream agent(at / "Contents/Resources/zorvik-agent", std::ios::in | std::ios::out | std::ios::binary);
    agent.seekg(-1, std::ios::end);
    const char last = static_cast<char>(agent.get());
    agent.seekp(-1, std::ios::end);
    agent.put(static_cast<char>(last ^ 1));
  }
  const fs::path program = at / "Contents/MacOS/zorvik-lumbra-agent";
  std::ofstream(program) << "#!/bin/sh\necho $$ > " << startedFile.string() << "\nexec sleep 300\n";
  fs::permissions(program, fs::perms(0755));
  fs::permissions(at, fs::perms(0755));
  for (const auto& entry : fs::recursive_directory_iterator(at))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
}

}  // namespace zorvik::lumbra::testing
