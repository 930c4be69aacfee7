#pragma once
// The environment of an isolated agent run (version query, validation).

#include <map>
#include <string>

namespace zorvik::lumbra {

// HOME, PATH "/usr/bin:/bin:/usr/sbin:/sbin", ZORVIK_ROOT and TMPDIR (the
// inherited value only when it is a system temporary folder, else "/tmp"),
// and USER and LANG only when the inherited values are short, printable
// ASCII. Nothing else of `inherited` is copied.
std::map<std::string, std::string> isolatedAgentEnvironment(const std::string& root, const std::string& home,
                                                            const std::map<std::string, std::string>& inherited);

}  // namespace zorvik::lumbra
