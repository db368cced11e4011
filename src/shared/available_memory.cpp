// The memory probe of the allocation check: what the kernel, the cgroup and
// an address-space limit let the process have now.
#include "shared/available_memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "shared/size_checks.h"

namespace raravuzi {

namespace {

// The number after `key` on its line of a /proc-style file (the whole file's
// first number when key is empty), times scale; false when it is not there.
bool read_number(const std::string& path, const std::string& key, std::uint64_t scale,
                        std::uint64_t& value) {
  std::ifstream in(path);
  if (!in) return false;
  std::string word;
  if (!key.empty()) {
    while (in >> word && word != key) {
    }
    if (!in) return false;
  }
  unsigned long long v = 0;
  if (!(in >> v)) return false;
  value = saturating_product(v, scale);
  return true;
}

// What the process's cgroup (v2) and its ancestors still allow: the smallest
// limit minus use along the path; kSizeMax when no limit is set or readable.
// A container's limit is not seen in MemAvailable, and going past it ends
// the process instead of failing the allocation.
std::uint64_t cgroup_room() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line))
    if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
  std::uint64_t room = kSizeMax;
  if (path.empty() || path[0] != '/') return room;
  for (;;) {
    const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
    std::uint64_t limit = 0, used = 0;
    if (read_number(dir + "/memory.max", "", 1, limit) &&
        read_number(dir + "/memory.current", "", 1, used))
      room = std::min(room, limit > used ? limit - used : 0);
    if (path == "/") break;
    const std::size_t cut = path.find_last_of('/');
    path = cut == 0 ? "/" : path.substr(0, cut);
  }
  return room;
}

// What an address-space limit (ulimit -v) leaves beside what the process
// has mapped; kSizeMax without a limit or where the mapped size is unknown.
std::uint64_t address_space_room() {
#if defined(RLIMIT_AS) && defined(_SC_PAGESIZE)
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kSizeMax;
  std::uint64_t mapped = 0;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || !read_number("/proc/self/statm", "", static_cast<std::uint64_t>(page), mapped))
    return kSizeMax;
  const std::uint64_t limit = static_cast<std::uint64_t>(lim.rlim_cur);
  return limit > mapped ? limit - mapped : 0;
#else
  return kSizeMax;
#endif
}

}  // namespace

// Bytes the machine can give the process now: the kernel's estimate of
// available memory (not the installed amount), less where the cgroup or an
// address-space limit allows less. Where the estimate is not readable, the
// installed memory; failing that, the largest object size.
std::uint64_t available_memory() {
  std::uint64_t bytes = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  std::uint64_t kb = 0;
  if (read_number("/proc/meminfo", "MemAvailable:", 1024, kb)) {
    bytes = std::min(bytes, kb);
  } else {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
      bytes = std::min(bytes, saturating_product(static_cast<std::uint64_t>(pages),
                                                 static_cast<std::uint64_t>(page)));
#endif
  }
  return std::min({bytes, cgroup_room(), address_space_room()});
}

}  // namespace raravuzi
