/*
 * Builds error values: the system's text for an errno, a message filled in from a template, and
 * context wrapped around an existing error.
 */
#include "util/error.h"

#include <cstring>

namespace qm {

OpError os_error(int err) { return OpError(std::strerror(err)); }

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(templ.size() + 32);
  std::size_t from = 0;
  for (const std::string_view value : values) {
    const std::size_t at = templ.find("{}", from);
    if (at == std::string_view::npos) break;
    out.append(templ.substr(from, at - from));
    out.append(value);
    from = at + 2;
  }
  // For example, fill("a{}b{}", {"x"}) gives "axb{}": everything after the last filled "{}" is
  // copied unchanged.
  out.append(templ.substr(from));
  return out;
}

OpError context(OpError err, std::string text) {
  err.wrap(std::move(text));
  return err;
}

}  // namespace qm
