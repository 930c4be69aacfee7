#pragma once
// Finding a literal in a whole buffer at once, with ASCII letters matched in
// either case on request; and the next byte outside ASCII.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra_files {

class Literal {
 public:
  // With `any_case`, each ASCII letter of `needle` matches itself in upper
  // and lower case; every other byte matches only itself.
  Literal(std::string_view needle, bool any_case);

  // Where `needle` first occurs in `hay` at or after `from`; npos when it
  // does not (an empty needle occurs at `from` itself).
  std::size_t find(std::string_view hay, std::size_t from) const;

  std::size_t size() const { return needle_.size(); }

 private:
  bool equal_at(const char* at) const;

  std::string needle_;  // letters in lower case when any_case
  std::string fold_;    // per byte: 0x20 where the case is ignored, else 0
};

// Where the first byte of 0x80 or above lies in `text` at or after `from`;
// npos when there is none.
std::size_t next_non_ascii(std::string_view text, std::size_t from);

}  // namespace lumbra_files
