// The one seed convention of the randomized C++ tests. A run has one seed: QZXF_SEED when it is
// set, otherwise one drawn when first asked for; it is printed then. Every case draws from its
// own generator, seeded from the run's seed and the case's number, so that
//
//   QZXF_SEED=<seed> QZXF_CASE=<n>
//
// (which a failing case prints, Rerun) reruns case n alone, in any test.
#ifndef QZXFORM_TESTS_SUPPORT_SEED_H_
#define QZXFORM_TESTS_SUPPORT_SEED_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace qzxf_test {

// The run's seed; 32 bits when drawn, so that every test may keep it in a std::uint32_t.
inline std::uint64_t RunSeed() {
  static const std::uint64_t seed = [] {
    const char* text = std::getenv("QZXF_SEED");
    const std::uint64_t v = text != nullptr && *text != '\0'
                                ? std::strtoull(text, nullptr, 0)
                                : static_cast<std::uint64_t>(std::random_device{}());
    std::printf("randomized tests: QZXF_SEED=%llu%s\n", static_cast<unsigned long long>(v),
                text != nullptr && *text != '\0' ? " (from the environment)" : "");
    return v;
  }();
  return seed;
}

// The one case to run (QZXF_CASE), or -1 for every case.
inline long OnlyCase() {
  static const long only = [] {
    const char* text = std::getenv("QZXF_CASE");
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 0) : -1L;
  }();
  return only;
}

// Whether case n runs in this run.
inline bool RunsCase(long n) {
  return OnlyCase() < 0 || OnlyCase() == n;
}

// The seed of case n's generator: the run's seed and n mixed by SplitMix64, so that
// neighbouring cases draw unrelated values.
inline std::uint64_t CaseSeed(long n) {
  std::uint64_t z = RunSeed() + 0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(n) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What reruns case n alone.
inline std::string Rerun(long n) {
  return "QZXF_SEED=" + std::to_string(RunSeed()) + " QZXF_CASE=" + std::to_string(n);
}

}  // namespace qzxf_test

#endif  // QZXFORM_TESTS_SUPPORT_SEED_H_
