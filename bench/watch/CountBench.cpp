// Benchmark of CountChangedPixels on each path, beside a baseline that only reads both frames.
// SPDX-License-Identifier: MIT
#include "watch/CountPath.h"
#include "watch/Frame.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <immintrin.h>

using watch::CountChangedPixels;
using watch::CountPath;
using watch::Frame;
using watch::TColor;

namespace {

// The least work any count must do: read every pixel of both frames once, with the widest
// loads the processor has. The count's time over this one is its overhead.
std::uint32_t ReadBothSse2(const TColor* a, const TColor* b, std::size_t n) {
    __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        acc0 = _mm_or_si128(acc0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
        acc1 = _mm_or_si128(acc1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        acc0 = _mm_or_si128(acc0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4)));
        acc1 = _mm_or_si128(acc1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 4)));
    }
    std::uint32_t r = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_or_si128(acc0, acc1)));
    for (; i < n; ++i)
        r |= a[i] | b[i];
    return r;
}

__attribute__((target("avx2"))) std::uint32_t ReadBothAvx2(const TColor* a, const TColor* b,
                                                           std::size_t n) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_or_si256(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
        acc1 = _mm256_or_si256(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)));
        acc0 =
            _mm256_or_si256(acc0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 8)));
        acc1 =
            _mm256_or_si256(acc1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 8)));
    }
    std::uint32_t r = static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm256_castsi256_si128(_mm256_or_si256(acc0, acc1))));
    for (; i < n; ++i)
        r |= a[i] | b[i];
    return r;
}

__attribute__((target("avx512f"))) std::uint32_t ReadBothAvx512(const TColor* a, const TColor* b,
                                                                std::size_t n) {
    __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_or_si512(acc0, _mm512_loadu_si512(a + i));
        acc1 = _mm512_or_si512(acc1, _mm512_loadu_si512(b + i));
        acc0 = _mm512_or_si512(acc0, _mm512_loadu_si512(a + i + 16));
        acc1 = _mm512_or_si512(acc1, _mm512_loadu_si512(b + i + 16));
    }
    // Through memory: GCC 12's extract intrinsics trip -Wuninitialized.
    alignas(64) std::uint32_t lanes[16];
    _mm512_store_si512(lanes, _mm512_or_si512(acc0, acc1));
    std::uint32_t r = 0;
    for (const std::uint32_t lane : lanes)
        r |= lane;
    for (; i < n; ++i)
        r |= a[i] | b[i];
    return r;
}

// The floor reads with the loads of the path it is set beside: 128-bit for the scalar and
// SSE2 paths, 256-bit for AVX2, 512-bit for AVX-512.
std::uint32_t ReadBoth(const Frame& a, const Frame& b, CountPath path) {
    const std::size_t n = static_cast<std::size_t>(a.Width()) * a.Height();
    if (path == CountPath::Automatic)
        path = watch::ActiveCountPath();
    switch (path) {
    case CountPath::Avx512:
        return ReadBothAvx512(a.Scanline(0), b.Scanline(0), n);
    case CountPath::Avx2:
        return ReadBothAvx2(a.Scanline(0), b.Scanline(0), n);
    default:
        return ReadBothSse2(a.Scanline(0), b.Scanline(0), n);
    }
}

// Two frames where about half the pixels change, in no pattern a branch predictor could learn.
void MakePair(Frame& cur, Frame& prev, int w, int h) {
    std::mt19937 rng(42);
    cur.SetSize(w, h);
    prev.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const TColor p = rng() & 0x00FFFFFFu;
            prev.Scanline(y)[x] = p;
            cur.Scanline(y)[x] = (rng() & 1) ? p ^ 0x00808080u : p;
        }
}

// Hot: one pair, in cache after the first pass. Cold: a ring of pairs larger than the
// last-level cache (32 MiB here; 96 MiB is taken), each visited once per round, so both the
// count and the floor read from memory; the floor reads a different pair from the count.
void CountOnPath(benchmark::State& state, CountPath path, bool cold) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    if (!watch::ForceCountPath(path)) {
        state.SkipWithError("path not supported on this processor");
        return;
    }
    const std::size_t pairBytes = static_cast<std::size_t>(w) * h * sizeof(TColor) * 2;
    const std::size_t ringSize =
        cold ? std::max<std::size_t>(4, (std::size_t{96} << 20) / pairBytes + 1) : 1;
    std::vector<Frame> curs(ringSize), prevs(ringSize);
    for (std::size_t i = 0; i < ringSize; ++i)
        MakePair(curs[i], prevs[i], w, h);
    std::size_t next = 0;
    using Clock = std::chrono::steady_clock;
    double countSeconds = 0, baselineSeconds = 0;
    bool baselineFirst = true;
    for (auto _ : state) {
        const Frame& cur = curs[next];
        const Frame& prev = prevs[next];
        const std::size_t other = (next + ringSize / 2) % ringSize;
        next = (next + 1) % ringSize;
        // Alternating the order gives both the same share of warm caches.
        const auto t0 = Clock::now();
        if (baselineFirst)
            benchmark::DoNotOptimize(ReadBoth(curs[other], prevs[other], path));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(CountChangedPixels(cur, prev, w, h));
        const auto t2 = Clock::now();
        if (!baselineFirst)
            benchmark::DoNotOptimize(ReadBoth(curs[other], prevs[other], path));
        const auto t3 = Clock::now();
        const double count = std::chrono::duration<double>(t2 - t1).count();
        countSeconds += count;
        baselineSeconds += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        state.SetIterationTime(count);
        baselineFirst = !baselineFirst;
    }
    watch::ForceCountPath(CountPath::Automatic);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["baseline_us"] = baselineSeconds / iterations * 1e6;
    state.counters["x_baseline"] = countSeconds / baselineSeconds;
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(w) * h * iterations / 1e6 / countSeconds);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({352, 288})->Args({640, 480})->Args({1280, 720})->Args({1920, 1080});
    b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void BM_CountScalar(benchmark::State& s) {
    CountOnPath(s, CountPath::Scalar, false);
}
void BM_CountSse2(benchmark::State& s) {
    CountOnPath(s, CountPath::Sse2, false);
}
void BM_CountAvx2(benchmark::State& s) {
    CountOnPath(s, CountPath::Avx2, false);
}
void BM_CountAvx512(benchmark::State& s) {
    CountOnPath(s, CountPath::Avx512, false);
}
void BM_CountAutomatic(benchmark::State& s) {
    CountOnPath(s, CountPath::Automatic, false);
}
void BM_CountAvx2Cold(benchmark::State& s) {
    CountOnPath(s, CountPath::Avx2, true);
}
void BM_CountAutomaticCold(benchmark::State& s) {
    CountOnPath(s, CountPath::Automatic, true);
}

BENCHMARK(BM_CountScalar)->Apply(Sizes);
BENCHMARK(BM_CountSse2)->Apply(Sizes);
BENCHMARK(BM_CountAvx2)->Apply(Sizes);
BENCHMARK(BM_CountAvx512)->Apply(Sizes);
BENCHMARK(BM_CountAutomatic)->Apply(Sizes);
BENCHMARK(BM_CountAvx2Cold)->Apply(Sizes);
BENCHMARK(BM_CountAutomaticCold)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
