// Sizes of results, tables and indexes that follow from counts or codes given
// by the caller (a number of types, units or groups, k, a segment count): one
// that the machine cannot give now is refused with a message that names the
// argument and the size, before anything is allocated, instead of surfacing
// as a bare std::bad_alloc, a wrapped length, or a process that the kernel
// kills once it has zero-filled the memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared/available_memory.h"


namespace raravuzi {

constexpr std::uint64_t kSizeMax = std::numeric_limits<std::uint64_t>::max();

// a * b, or the 64-bit maximum when the product does not fit.
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kSizeMax / a) return kSizeMax;
  return a * b;
}

// a + b, or the 64-bit maximum when the sum does not fit: sizes added up from
// saturating products stay saturated.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > kSizeMax - b ? kSizeMax : a + b;
}

// Requests up to this size are not measured against the available memory:
// reading it costs more than the calls that make them, and an allocation that
// fails anyway is still refused by refusing_bad_alloc.
constexpr std::uint64_t kUnmeasuredBytes = std::uint64_t{64} << 20;

[[noreturn]] inline void refuse_size(const char* argument, const char* what, std::uint64_t count,
                                     const char* unit = "values") {
  const std::string size = count == kSizeMax ? std::string("more than 2^64") : std::to_string(count);
  throw std::invalid_argument(std::string(argument) + ": " + what + " of " + size + " " + unit +
                              " cannot be allocated");
}

// Refuses count values of `bytes` each when they do not fit in what the
// machine can give now. count should come from saturating_product, so that
// an overflow is refused too, and bytes should count
// every copy that lives at once (a core's vector and its R result, say).
inline void check_allocation(const char* argument, const char* what, std::uint64_t count,
                             std::size_t bytes, const char* unit = "values") {
  const std::uint64_t total = saturating_product(count, bytes);
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    refuse_size(argument, what, count, unit);
  if (total > kUnmeasuredBytes && total > available_memory())
    refuse_size(argument, what, count, unit);
}

// Runs f, turning an allocation failure inside it into the refusal above.
template <class F>
auto refusing_bad_alloc(const char* argument, const char* what, std::uint64_t count, F&& f,
                        const char* unit = "values") -> decltype(std::forward<F>(f)()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    refuse_size(argument, what, count, unit);
  } catch (const std::length_error&) {
    refuse_size(argument, what, count, unit);
  }
}

// One allocation a call needs: count values of `bytes` each, named for the
// refusal by the argument that sizes it.
struct AllocationNeed {
  const char* argument;
  const char* what;
  std::uint64_t count;
  std::size_t bytes;
};

inline void check_allocation(const AllocationNeed& need) {
  check_allocation(need.argument, need.what, need.count, need.bytes);
}

template <class F>
auto refusing_bad_alloc(const AllocationNeed& need, F&& f) -> decltype(std::forward<F>(f)()) {
  return refusing_bad_alloc(need.argument, need.what, need.count, std::forward<F>(f));
}

// Runs f, blaming an allocation failure that the checks let through on the
// larger of two needs (on a where they are equal).
template <class F>
auto refusing_bad_alloc_of_larger(const AllocationNeed& a, const AllocationNeed& b, F&& f)
    -> decltype(std::forward<F>(f)()) {
  const bool b_larger = saturating_product(b.count, b.bytes) > saturating_product(a.count, a.bytes);
  return refusing_bad_alloc(b_larger ? b : a, std::forward<F>(f));
}

// check_allocation, then f under refusing_bad_alloc: for a call whose
// allocations the count measures.
template <class F>
auto allocating(const char* argument, const char* what, std::uint64_t count, std::size_t bytes,
                F&& f, const char* unit = "values") -> decltype(std::forward<F>(f)()) {
  check_allocation(argument, what, count, bytes, unit);
  return refusing_bad_alloc(argument, what, count, std::forward<F>(f), unit);
}

}  // namespace raravuzi
