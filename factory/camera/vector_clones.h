// The build switches of the image loops. On an x86-64 host GCC also emits an AVX2 copy
// of each function marked MFX_VECTOR_CLONES and picks it at load time. ARM builds with
// NEON take the hand-tuned NEON loops (MFX_NEON_KERNELS, on by default there; build
// with -DMFX_NEON_KERNELS=0 for the portable loops, which GCC vectorises for NEON too).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MFX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MFX_VECTOR_CLONES
#endif

#if !defined(MFX_NEON_KERNELS)
#if defined(__ARM_NEON)
#define MFX_NEON_KERNELS 1
#else
#define MFX_NEON_KERNELS 0
#endif
#endif

#if MFX_NEON_KERNELS && !defined(__ARM_NEON)
#error "MFX_NEON_KERNELS needs a NEON target"
#endif
