#pragma once
// The helper's error value. Every failure a command can end with is thrown
// as a LumbraFailure; the last line of a failed command is built from it.

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string>

namespace zorvik::lumbra {

struct LumbraFailure : std::exception {
  // Upper-case code for programs, words joined by underscores ("USAGE").
  std::string code;
  // One or two sentences for the user, always passed through scrub.
  std::string message;
  // Trying the same command again may succeed without the user changing anything.
  bool retryable = false;
  // The failing step may or may not have taken effect. Never sent in the event.
  bool unknownOutcome = false;

  // The message is scrubbed here, so that no failure can carry a secret or
  // an over-long text, whatever text it was built from.
  LumbraFailure(std::string code_, std::string message_, bool retryable_ = false, bool unknownOutcome_ = false);

  const char* what() const noexcept override { return message.c_str(); }

  // {"event": "error", "code", "message", "retryable"}.
  nlohmann::json event() const;

  // A failure with one of the helper's own constant texts, kept whole even
  // when it runs past the length bound that scrub puts on messages (which
  // exists for text built from outside input); the secret markers are still
  // refused.
  static LumbraFailure ownText(std::string code, std::string message, bool retryable = false,
                               bool unknownOutcome = false);

  // "The operation failed." in place of a message of more than 240
  // user-perceived characters or one holding "-----", "BEGIN", "PRIVATE",
  // "Bearer", "access_token", "device_code" or "privateKey" (case-sensitive);
  // otherwise the message unchanged.
  static std::string scrub(const std::string& message);
};

}  // namespace zorvik::lumbra
