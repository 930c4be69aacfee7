#pragma once
// Declares in namespace fx::feature, the folder's, and nested ones: the words
// "namespace elsewhere {" in comments and literals are no namespace.
#include <string>

namespace fx::other {
class Forward;
struct Also;
template <typename T>
class Later;
enum class Kind : int;
}  // namespace fx::other

namespace YAML {
template <typename T>
struct convert;
template <>
struct convert<int> {
  static bool decode(int) { return true; }
};
}  // namespace YAML

namespace fx::feature {

inline const char* kText = "namespace elsewhere { int f(); }";
inline const char* kRaw = R"(namespace elsewhere { "quoted" } })";
inline const char kBrace = '{';

struct Thing {
  int f() const { return 1; }
};

namespace detail {
inline int helper() { return 2; }
}  // namespace detail

namespace {
int hidden() { return 3; }
}  // namespace

}  // namespace fx::feature
