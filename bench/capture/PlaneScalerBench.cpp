// The bilinear plane scaler beside libyuv's own bilinear scaling of the same plane.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/PlaneScaler.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// args: source width and height, target width and height; shuffles: the scaler's own filter,
// else libyuv's (the baseline, in the same run).
void scalePlane(benchmark::State& state, bool shuffles) {
    const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
    const int tw = static_cast<int>(state.range(2)), th = static_cast<int>(state.range(3));
    std::vector<std::uint8_t> source(static_cast<std::size_t>(sw) * sh);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 7 + i / 640);
    std::vector<std::uint8_t> target(static_cast<std::size_t>(tw) * th);
    capture::PlaneScaler scaler;
    scaler.setShufflesAllowed(shuffles);
    for (auto _ : state) {
        scaler.scale(source.data(), sw, sw, sh, target.data(), tw, tw, th);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    if (shuffles && !scaler.lastUsedShuffles())
        state.SkipWithError("the shuffle filter did not take this ratio");
}

void planeSizes(benchmark::internal::Benchmark* b) {
    b->Args({640, 480, 352, 264})
        ->Args({320, 240, 176, 132})
        ->Args({1280, 720, 352, 198})
        ->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK_CAPTURE(scalePlane, Libyuv, false)->Apply(planeSizes);
BENCHMARK_CAPTURE(scalePlane, Shuffles, true)->Apply(planeSizes);
