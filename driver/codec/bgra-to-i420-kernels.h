#pragma once

// The individual conversion kernels behind ConvertBGRAToI420, for tests that compare them byte
// for byte and for benchmarks. Production code calls ConvertBGRAToI420, which picks the fastest
// kernel the CPU supports once, at first use.

#include <cstdint>

namespace bgra_kernels {

enum class Kernel {
  kReference,  // plain C++, one pixel at a time: the definition of the arithmetic
  kSse2,       // x86-64 baseline vectors
  kAvx2,       // 256-bit vectors, when the CPU has AVX2
  kAvx512,     // 512-bit vectors, when the CPU has AVX-512BW
};

// True when `kernel` can run on this CPU (always for kReference and, on x86-64, kSse2).
bool IsSupported(Kernel kernel);

// The kernel ConvertBGRAToI420 uses on this CPU.
Kernel Selected();

const char* Name(Kernel kernel);

// ConvertBGRAToI420 with a given kernel; returns -1 also when the kernel is not supported.
int Convert(Kernel kernel, const uint8_t* src, int src_stride, uint8_t* y, int y_stride, uint8_t* u,
            int u_stride, uint8_t* v, int v_stride, int width, int height);

}  // namespace bgra_kernels
