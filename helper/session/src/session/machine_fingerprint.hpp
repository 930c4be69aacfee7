#pragma once
// The keyed one-way fingerprint of this machine that the device sign-in
// sends: the platform's hardware UUID never leaves the machine, only its
// HMAC-SHA256 under a fixed public key does.

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::lumbra {

struct MachineFingerprint {
  // The fingerprint key: the build's 34 ASCII characters.
  static std::string_view key();
  // The platform UUID: on Linux /etc/machine-id written as a UUID. Nothing
  // when the file is missing or does not hold a machine id.
  static std::optional<std::string> platformUUID();
  // 64 lower-case hex digits of HMAC-SHA256 under `key` of `uuid` trimmed of
  // white space and lower-cased. Nothing for a text that is then empty,
  // longer than 256 bytes, only "0" and "-", or "uninitialized".
  static std::optional<std::string> of(std::string_view uuid);
};

// A machine-id file's content (32 hex digits and at most one line feed) as
// a UUID, 8-4-4-4-12 digits; nothing for anything else.
std::optional<std::string> machineIDAsUUID(std::string_view content);

}  // namespace zorvik::lumbra
