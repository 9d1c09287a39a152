// The process's limit on open files and the descriptors it holds, for a server that must keep
// some in reserve.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace zuvo::openfiles {

// Raises the soft limit on open files to the hard one, as Go programs do at start: the soft
// limit shells and service managers hand out (often 1,024) is a few hundred streams, each with
// a client and an upstream connection. Gives the soft limit now in force; a failure leaves the
// limit as it was.
Result<size_t> RaiseLimit();

// The soft limit on open files now (SIZE_MAX when unlimited).
size_t Limit();

// How many descriptors the process holds now (from /proc/self/fd). Fails when none is left to
// look, which means the limit is reached.
Result<size_t> CountOpen();

}  // namespace zuvo::openfiles
