// The one error value of the system: an outermost message plus the messages of the
// causes beneath it. Python sees display() alone, so wrapping an error with context()
// replaces what the user reads while keeping the system's reason as a cause.
// Values of these types are plain data and safe to move across threads.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

class OpError {
 public:
  explicit OpError(std::string message) { messages_.push_back(std::move(message)); }

  // The outermost message: the last context wrapped around the failure, or the
  // failure's own message when nothing was wrapped.
  const std::string& display() const { return messages_.back(); }

  // Every message, innermost (the original failure) first, outermost last.
  const std::vector<std::string>& chain() const { return messages_; }

  void wrap(std::string text) { messages_.push_back(std::move(text)); }

 private:
  std::vector<std::string> messages_;
};

template <class T>
using Result = std::expected<T, OpError>;

// The operating system's own text for errno value `err` (std::strerror), nothing added.
OpError os_error(int err);

// Wraps `err`: `text` becomes the outermost message, the old one a cause.
OpError context(OpError err, std::string text);

// A message or log text from its template: each "{}" of `templ`, in order, is replaced
// by the next of `values` (a "{}" without a value stays). Values are inserted as they
// are, never read again for "{}", so a path that holds the two characters is safe.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values);

// The values of `parts` in their order, or the first failure among them: how a parallel
// map over named files reports, so that which error is seen never hangs on scheduling.
template <class T>
Result<std::vector<T>> all_or_first_error(std::vector<Result<T>>&& parts) {
  std::vector<T> out;
  out.reserve(parts.size());
  for (Result<T>& part : parts) {
    if (!part) return std::unexpected(std::move(part.error()));
    out.push_back(std::move(*part));
  }
  return out;
}

// Shorthand for returning a fixed-message failure from a Result-returning function.
inline std::unexpected<OpError> fail(std::string message) {
  return std::unexpected(OpError(std::move(message)));
}

}  // namespace qm
