// What the machine can give the process now, read from the system's limits.
#pragma once

#include <cstdint>

namespace raravuzi {

// Bytes the machine can give the process now: the kernel's estimate of
// available memory (not the installed amount), less where the cgroup or an
// address-space limit allows less. Where the estimate is not readable, the
// installed memory; failing that, the largest object size.
std::uint64_t available_memory();

}  // namespace raravuzi
