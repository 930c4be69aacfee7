#pragma once
// Errors are values: a message for people, the chain of causes beneath it
// (outermost first) and, where a caller branches on it, a typed code.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An error from errno (or a given code) under a message: "open x" caused by "No such file or directory".
  static Error from_errno(std::string message, int err);
  static Error from_code(std::string message, std::error_code code);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  std::error_code code() const { return code_; }

  // Adds context above this error: the current message becomes the first cause.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;
  // Appends a cause below the existing ones.
  Error& caused_by(std::string cause) &;
  Error&& caused_by(std::string cause) &&;
  Error& with_code(std::error_code code) & {
    code_ = code;
    return *this;
  }
  Error&& with_code(std::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

  // "a: b: c" — message and causes on one line.
  std::string render() const;
  // "Error: a\n\nCaused by:\n    b\n    c\n" — the block printed by the entry point.
  std::string render_report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Adds context to the error of a failed result, passing success through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace zorvik

// Propagates the error of `expr`; yields its value otherwise. A GNU statement
// expression (`__extension__` keeps -Wpedantic quiet about it); each use gets
// its own variable name so that nested uses do not shadow each other.
#define ZV_TRY_CONCAT_(a, b) a##b
#define ZV_TRY_NAME_(n) ZV_TRY_CONCAT_(zv_try_result_, n)
#define ZV_TRY_IMPL_(expr, var)                               \
  __extension__({                                             \
    auto&& var = (expr);                                      \
    if (!var) return std::unexpected(std::move(var).error()); \
    std::move(var).value();                                   \
  })
#define ZV_TRY(expr) ZV_TRY_IMPL_(expr, ZV_TRY_NAME_(__COUNTER__))

// As ZV_TRY, adding the context `ctx` to a propagated error.
#define ZV_TRY_CTX_IMPL_(expr, ctx, var)                                   \
  __extension__({                                                          \
    auto&& var = (expr);                                                   \
    if (!var) return std::unexpected(std::move(var).error().context(ctx)); \
    std::move(var).value();                                                \
  })
#define ZV_TRY_CTX(expr, ctx) ZV_TRY_CTX_IMPL_(expr, ctx, ZV_TRY_NAME_(__COUNTER__))
