// tools/qzxf-stretch/memory.cpp
//
// Reads the process's limits, its control group and /proc/meminfo.
#include "memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "arguments.h"

namespace qzxf_cli {
namespace {

// The value of a line "key  N kB" of a /proc file, in bytes; -1 if there is none.
std::int64_t ReadKiB(const char* file, const char* key) {
  // A file that cannot be opened fails the first getline, and so gives -1 like a missing key.
  std::ifstream in(file);
  std::string line;
  const std::size_t length = std::strlen(key);
  while (std::getline(in, line)) {
    // The key includes its colon, so a longer name with the same start does not match. strtoll
    // skips the blanks and stops at the unit: "2048 kB" gives 2097152.
    if (line.compare(0, length, key) == 0) {
      return std::strtoll(line.c_str() + length, nullptr, 10) * 1024;
    }
  }
  return -1;
}

// Gives -1 for a missing file or for text such as the "max" of an unlimited control group. The -1
// is returned explicitly because a failed extraction sets value to 0.
std::int64_t ReadNumber(const char* file) {
  std::ifstream in(file);
  std::int64_t value = -1;
  return in >> value ? value : -1;
}

}  // namespace

MemoryAtHand MeasureMemory(int threads) {
  MemoryAtHand at;
  at.bytes = std::numeric_limits<std::int64_t>::max();
  at.measured = "nothing limits it";
  // Keeps the smallest figure with its explanation. A negative one, from a limit already exceeded,
  // is kept for comparison and shown as 0.
  auto consider = [&](std::int64_t bytes, const std::string& what) {
    if (bytes < at.bytes) {
      at.bytes = bytes;
      at.measured = what + " leaves " + Bytes(std::max<std::int64_t>(bytes, 0));
    }
  };
  struct rlimit limit;
  const std::int64_t mapped = ReadKiB("/proc/self/status", "VmSize:");
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && mapped >= 0) {
    struct rlimit stack;
    // A new thread normally reserves address space for a whole stack, sized by this limit; 8 MiB
    // stands in when there is none. Four threads then cost 32 MiB.
    const std::int64_t stackBytes =
        getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
            ? static_cast<std::int64_t>(stack.rlim_cur)
            : std::int64_t{8} << 20;
    consider(static_cast<std::int64_t>(limit.rlim_cur) - mapped -
                 (threads > 1 ? threads * stackBytes : 0),
             "the address-space limit (ulimit -v) of " +
                 Bytes(static_cast<std::int64_t>(limit.rlim_cur)) + ", less " + Bytes(mapped) +
                 " mapped" + (threads > 1 ? " and the threads' stacks," : ","));
  }
  const std::int64_t data = ReadKiB("/proc/self/status", "VmData:");
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && data >= 0) {
    consider(static_cast<std::int64_t>(limit.rlim_cur) - data,
             "the data limit (ulimit -d) of " + Bytes(static_cast<std::int64_t>(limit.rlim_cur)) +
                 ", less " + Bytes(data) + " in use,");
  }
  const std::int64_t groupMax = ReadNumber("/sys/fs/cgroup/memory.max");
  const std::int64_t groupNow = ReadNumber("/sys/fs/cgroup/memory.current");
  if (groupMax > 0 && groupNow >= 0) {
    consider(groupMax - groupNow, "the control group's memory.max of " + Bytes(groupMax) +
                                      ", less " + Bytes(groupNow) + " in use,");
  }
  const std::int64_t available = ReadKiB("/proc/meminfo", "MemAvailable:");
  const std::int64_t swap = ReadKiB("/proc/meminfo", "SwapFree:");
  if (available >= 0) {
    // A missing SwapFree reads as -1 and counts as no swap.
    consider(available + std::max<std::int64_t>(swap, 0),
             "MemAvailable and SwapFree of /proc/meminfo");
  } else {
    // Without MemAvailable, total physical memory serves as a looser bound.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) {
      consider(SaturatingProduct(pages, page), "the physical memory");
    }
  }
  // With 10 MiB left, the reserve would give -6 MiB, so the result stops at 0.
  at.bytes = std::max<std::int64_t>(at.bytes - (std::int64_t{16} << 20), 0);
  at.measured += ", less 16.0 MiB kept for the libraries";
  return at;
}

}  // namespace qzxf_cli
