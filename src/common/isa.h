// isa.h -- instruction sets the kernels come in, and which of them this CPU can run.
#ifndef QUORVEL_COMMON_ISA_H
#define QUORVEL_COMMON_ISA_H

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define QUORVEL_X86 1
#else
#define QUORVEL_X86 0
#endif

namespace quorvel {

enum class Isa { plain, sse2, avx2 };

// The vector instruction sets, narrowest first: the dispatch takes the widest this CPU
// runs, and the differential tests, the fuzzers and the benchmark run each of them.
constexpr Isa kVectorIsas[] = {Isa::sse2, Isa::avx2};

static inline const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::plain: return "plain";
    case Isa::sse2: return "sse2";
    case Isa::avx2: return "avx2";
  }
  return "?";
}

// Asked of the toolchain's CPU model on every call (a load and a bit test): the module
// keeps no flag or table of its own. The AVX2 bit is set only where the OS saves the
// wide registers too.
static inline bool IsaAvailable(Isa isa) {
  switch (isa) {
    case Isa::plain: return true;
#if QUORVEL_X86 && QUORVEL_HAVE_FAST_PATHS
    case Isa::sse2: return __builtin_cpu_supports("sse2");
    case Isa::avx2: return __builtin_cpu_supports("avx2");
#else
    case Isa::sse2:
    case Isa::avx2: return false;
#endif
  }
  return false;
}

static inline Isa BestIsa() {
  for (size_t k = sizeof kVectorIsas / sizeof kVectorIsas[0]; k-- > 0;)
    if (IsaAvailable(kVectorIsas[k])) return kVectorIsas[k];
  return Isa::plain;
}

}  // namespace quorvel

#endif  // QUORVEL_COMMON_ISA_H
