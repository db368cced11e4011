// Sizes of results and indexes that follow from counts given by the caller (a
// number of types or images, k): one that no allocation could satisfy is
// refused with a message that names the argument and the size, instead of
// surfacing as a bare std::bad_alloc or a wrapped length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace raravuzi {

// a * b, or the 64-bit maximum when the product does not fit.
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Bytes that one allocation can never exceed here: the installed memory
// where the platform tells it, else the largest object size.
inline std::uint64_t allocation_ceiling() {
  std::uint64_t ceiling = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    const std::uint64_t installed =
        saturating_product(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
    if (installed < ceiling) ceiling = installed;
  }
#endif
  return ceiling;
}

[[noreturn]] inline void refuse_size(const char* argument, const char* what,
                                     std::uint64_t count) {
  const std::string size = count == std::numeric_limits<std::uint64_t>::max()
                               ? std::string("more than 2^64")
                               : std::to_string(count);
  throw std::invalid_argument(std::string(argument) + ": " + what + " of " + size +
                              " values cannot be allocated");
}

// Refuses count values of `bytes` each beyond the allocation ceiling; count
// should come from saturating_product so that an overflow is refused too.
inline void check_allocation(const char* argument, const char* what, std::uint64_t count,
                             std::size_t bytes) {
  if (count > allocation_ceiling() / bytes) refuse_size(argument, what, count);
}

// Runs f, turning an allocation failure inside it into the refusal above.
template <class F>
auto refusing_bad_alloc(const char* argument, const char* what, std::uint64_t count, F&& f)
    -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    refuse_size(argument, what, count);
  } catch (const std::length_error&) {
    refuse_size(argument, what, count);
  }
}

}  // namespace raravuzi
