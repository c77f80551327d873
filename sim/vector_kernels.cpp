/*
 * Decides whether the AVX-512 kernels may run, from a processor check and a switch that can be
 * changed at run time.
 */
#include "sim/vector_kernels.h"

#include <atomic>

namespace sim {

namespace {

std::atomic<bool> allowed{true};

bool ProcessorHasThem() {
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512cd");
#else
  return false;
#endif
}

}  // namespace

void AllowVectorKernels(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

bool VectorKernels() {
  // The processor is asked once, on the first call; the switch is read afresh every time.
  static const bool present = ProcessorHasThem();
  return present && allowed.load(std::memory_order_relaxed);
}

}  // namespace sim
