// The one build switch of the image loops: on an x86-64 host GCC also emits an AVX2
// copy of each marked function and picks it at load time; ARM builds get the plain
// NEON code. The source stays the same portable loop.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MFX_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MFX_VECTOR_CLONES
#endif
