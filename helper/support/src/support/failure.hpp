#pragma once
// The helper's error value. Every failure a command can end with is thrown
// as a LumbraFailure; the last line of a failed command is built from it.

#include <exception>
#include <string>
#include <utility>

namespace zorvik::lumbra {

struct LumbraFailure : std::exception {
  // Upper-case code for programs, words joined by underscores ("USAGE").
  std::string code;
  // One or two sentences for the user.
  std::string message;
  // Trying the same command again may succeed without the user changing anything.
  bool retryable = false;
  // The failing step may or may not have taken effect.
  bool unknownOutcome = false;

  LumbraFailure(std::string code_, std::string message_, bool retryable_ = false, bool unknownOutcome_ = false)
      : code(std::move(code_)), message(std::move(message_)), retryable(retryable_), unknownOutcome(unknownOutcome_) {}

  const char* what() const noexcept override { return message.c_str(); }
};

}  // namespace zorvik::lumbra
