#include "common/error.hpp"

#include <cstring>

namespace zorvik {

Error Error::from_errno(std::string message, int err) {
  return from_code(std::move(message), std::error_code(err, std::generic_category()));
}

Error Error::from_code(std::string message, std::error_code code) {
  Error e(std::move(message), code);
  e.causes_.push_back(code.message());
  return e;
}

Error Error::context(std::string outer) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error& Error::caused_by(std::string cause) & {
  causes_.push_back(std::move(cause));
  return *this;
}

Error&& Error::caused_by(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

std::string Error::render() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string Error::render_report() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    for (const auto& c : causes_) out += "    " + c + "\n";
  }
  return out;
}

}  // namespace zorvik
