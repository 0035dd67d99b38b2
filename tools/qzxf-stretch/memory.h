// tools/qzxf-stretch/memory.h
//
// How much memory qzxf-stretch may still take, as the system tells it, and where each figure came
// from, so that a refusal can say what it measured.

#ifndef QZXF_STRETCH_MEMORY_H_
#define QZXF_STRETCH_MEMORY_H_

#include <cstdint>
#include <string>

namespace qzxf_cli {

struct MemoryAtHand {
  std::int64_t bytes = 0;  // what may still be allocated, less some room for libraries
  std::string measured;    // such as "the address-space limit (ulimit -v) leaves 80.0 MiB"
};

// The smallest of: the address-space and data limits (less the stacks of `threads` threads),
// the control group's memory, and the available memory and swap.
MemoryAtHand MeasureMemory(int threads);

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_MEMORY_H_
