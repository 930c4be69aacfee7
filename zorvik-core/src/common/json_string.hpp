#pragma once
// JSON strings as the hand-written JSON writers write them: only the
// quotation mark, the backslash and the controls are escaped (\b \f \n \r \t
// by name, the others as lower-case \u00xx); every other byte is copied.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik {

// `text` in quotation marks, escaped as above.
void append_json_string(std::string& out, std::string_view text);

// The same for text that may not be UTF-8: each maximal malformed sequence
// (the bytes that begin a character but do not complete it) is written as
// one U+FFFD, so that the output is always valid JSON.
void append_json_string_lossy(std::string& out, std::string_view text);

// The length (at least 1) of the maximal malformed UTF-8 sequence at byte `p`
// of `s`, for `p` where no well-formed character starts.
std::size_t utf8_malformed_len(std::string_view s, std::size_t p);

// `bytes` as well-formed UTF-8: each maximal malformed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zorvik
