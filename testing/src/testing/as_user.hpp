#pragma once
// Running a piece of test code as the unprivileged test user. Root reads
// every file whatever its mode, so a test of what happens with an unreadable
// file or folder runs the code under test as "zorvik-test" instead.

#include <functional>
#include <optional>
#include <string>

namespace zorvik::testing {

// Whether the tests run as root and the user "zorvik-test" exists.
bool test_user_available();

// Runs `fn` in a forked child with the user and group of "zorvik-test" and
// returns the text it returns. None when the test user is not available;
// throws std::runtime_error when the child dies or exits without an answer.
// The fixture must be reachable by that user (TempDir folders are 0700: give
// them 0755).
std::optional<std::string> run_as_test_user(const std::function<std::string()>& fn);

}  // namespace zorvik::testing
