// The instruction set that CountChangedPixels runs on: automatic, or forced for tests.
// SPDX-License-Identifier: MIT
#pragma once

namespace watch {

enum class CountPath {
    Automatic, // the widest of AVX-512, AVX2 and SSE2 that the processor and system support
    Scalar,    // one pixel at a time over packed rows
    Sse2,
    Avx2,
    Avx512, // AVX-512 F and BW: 16 pixels a register
};

// Whether this build and this processor can run the path. Automatic is always supported.
bool CountPathSupported(CountPath path);

// Makes every later count use path; Automatic restores the run-time choice. Returns false and
// changes nothing when the path is not supported.
bool ForceCountPath(CountPath path);

// The path that the next count will run on (never Automatic).
CountPath ActiveCountPath();

} // namespace watch
