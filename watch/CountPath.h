// The instruction set that CountChangedPixels runs on: automatic, or forced for tests.
// SPDX-License-Identifier: MIT
#pragma once

namespace watch {

enum class CountPath {
    Automatic, // AVX2 where the processor and the system support it, else SSE2
    Scalar,    // one pixel at a time over packed rows
    Sse2,
    Avx2,
};

// Whether this build and this processor can run the path. Automatic is always supported.
bool CountPathSupported(CountPath path);

// Makes every later count use path; Automatic restores the run-time choice. Returns false and
// changes nothing when the path is not supported.
bool ForceCountPath(CountPath path);

// The path that the next count will run on (never Automatic).
CountPath ActiveCountPath();

} // namespace watch
