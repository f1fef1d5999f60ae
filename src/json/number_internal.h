// The float rule's table of powers of ten, beside number.h, for the tests that hold it
// to the platform's own conversion. Only tests include this header (and number.cpp,
// which defines it).
#pragma once

#include "json/number.h"

namespace qm::json {

// The double nearest 10^k, for k from 0 to 308.
double pow10_nearest(int k);

}  // namespace qm::json
