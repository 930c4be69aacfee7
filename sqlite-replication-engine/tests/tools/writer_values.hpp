#pragma once
// The tables and values the source writer commits, shared with the tests
// that check what the capture made of them: the kinds of value a trigger has
// to carry without failing the application's write.

#include <cstdint>
#include <limits>
#include <string>

namespace zorvik::sqlite_replication_engine::testing {

inline constexpr const char* kWriterSchema =
    "CREATE TABLE IF NOT EXISTS kinds(id INTEGER PRIMARY KEY, v);"
    "CREATE TABLE IF NOT EXISTS pairs(a TEXT, b INTEGER, v, PRIMARY KEY(b, a)) WITHOUT ROWID";

// Each commit writes one row of every kind into "kinds".
inline constexpr int kKinds = 10;

struct WriterValue {
  enum Kind { null, integer, real, text, blob } kind = null;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;
};

// The value of kind `k` in commit `n`. The last kind is a 1 MiB blob in
// every twentieth of the first hundred commits (so the journal stays small),
// else the commit's number.
inline WriterValue writer_value(std::int64_t n, int k) {
  switch (k) {
    case 0:
      return {WriterValue::blob, 0, 0, std::string()};
    case 1:
      return {WriterValue::blob, 0, 0, std::string("\x00\xff", 2)};
    case 2:
      return {WriterValue::null, 0, 0, {}};
    case 3:
      return {WriterValue::integer, std::numeric_limits<std::int64_t>::min(), 0, {}};
    case 4:
      return {WriterValue::integer, std::numeric_limits<std::int64_t>::max(), 0, {}};
    case 5:
      return {WriterValue::real, 0, -0.25, {}};
    case 6:
      return {WriterValue::real, 0, 1e300, {}};
    case 7:
      return {WriterValue::text, 0, 0, "it's \"quoted\""};
    case 8:
      return {WriterValue::text, 0, 0, "\xc3\xbcn\xc3\xaf\\c\n"};
    default:
      if (n < 100 && n % 20 == 0) {
        std::string big(std::size_t{1} << 20, '\0');
        for (std::size_t j = 0; j < big.size(); ++j)
          big[j] = static_cast<char>((j * 31 + static_cast<std::size_t>(n)) & 0xff);
        return {WriterValue::blob, 0, 0, std::move(big)};
      }
      return {WriterValue::integer, n, 0, {}};
  }
}

}  // namespace zorvik::sqlite_replication_engine::testing
