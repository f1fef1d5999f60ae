#include "util/error.h"

#include <cstring>

namespace qm {

OpError os_error(int err) { return OpError(std::strerror(err)); }

OpError context(OpError err, std::string text) {
  err.wrap(std::move(text));
  return err;
}

}  // namespace qm
