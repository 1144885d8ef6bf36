// The change count between two frames, over packed rows, with SSE2, AVX2 and AVX-512 kernels.
// SPDX-License-Identifier: MIT
#include "watch/CountPath.h"
#include "watch/Frame.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))
#define WATCH_COUNT_X86 1
#include <immintrin.h>
#else
#define WATCH_COUNT_X86 0
#endif

namespace watch {

namespace {

// A pixel has changed when red, green and blue each differ by 16 or more; bits 24-31 never
// take part. The order in which the channels are tested does not change the result.
inline bool PixelChanged(TColor a, TColor b) {
    const auto apart = [](TColor x, TColor y, int shift) {
        const int cx = static_cast<int>((x >> shift) & 0xFFu);
        const int cy = static_cast<int>((y >> shift) & 0xFFu);
        return (cx > cy ? cx - cy : cy - cx) >= 16;
    };
    return apart(a, b, 0) & apart(a, b, 16) & apart(a, b, 8); // no branches: no mispredictions
}

// Each kernel counts changed pixels between a[i] and b[i] for i < n; with kAgainstInvalid
// b is ignored and every a[i] is compared with the invalid colour (255, 255, 255), which is
// what a read outside the other frame yields.
template <bool kAgainstInvalid>
std::uint64_t CountScalar(const TColor* a, const TColor* b, std::size_t n) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += PixelChanged(a[i], kAgainstInvalid ? kInvalidColor : b[i]) ? 1 : 0;
    return count;
}

#if WATCH_COUNT_X86

// Vector lanes count at most one per step; flushing every 2^30 steps keeps the 32-bit lane
// counters far from wrapping even for frames that no camera delivers.
constexpr std::size_t kFlushSteps = std::size_t{1} << 30;

// Per 32-bit lane: -1 when all three colour bytes of |x - y| are 16 or more, else 0.
//   subs(x, y) | subs(y, x)   = |x - y| per byte, without wrap-around
//   min(d, 0x00101010)        = 16 in each colour byte that differs by 16 or more, and a
//                               top byte of 0 whatever bits 24-31 held
//   == 0x00101010             = all three colour bytes changed
inline __m128i ChangedLanes128(__m128i x, __m128i y) {
    const __m128i step = _mm_set1_epi32(0x00101010);
    const __m128i d = _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
    return _mm_cmpeq_epi32(_mm_min_epu8(d, step), step);
}

inline std::uint64_t SumLanes128(__m128i acc) {
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

template <bool kAgainstInvalid>
std::uint64_t CountSse2(const TColor* a, const TColor* b, std::size_t n) {
    const __m128i invalid = _mm_set1_epi32(-1);
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        const std::size_t steps = std::min((n - i) / 8, kFlushSteps);
        __m128i acc0 = _mm_setzero_si128();
        __m128i acc1 = _mm_setzero_si128();
        for (std::size_t s = 0; s < steps; ++s, i += 8) {
            const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4));
            const __m128i y0 = kAgainstInvalid
                                   ? invalid
                                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            const __m128i y1 = kAgainstInvalid
                                   ? invalid
                                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 4));
            acc0 = _mm_sub_epi32(acc0, ChangedLanes128(x0, y0));
            acc1 = _mm_sub_epi32(acc1, ChangedLanes128(x1, y1));
        }
        count += SumLanes128(_mm_add_epi32(acc0, acc1));
    }
    return count + CountScalar<kAgainstInvalid>(a + i, kAgainstInvalid ? b : b + i, n - i);
}

// Per 32-bit lane: 0 when all three colour bytes of |x - y| are 16 or more, else a positive
// number (never above 0x00101010):
//   subs(x, y) | subs(y, x)   = |x - y| per byte, without wrap-around
//   subs(0x00101010, d)       = 0 in each colour byte that differs by 16 or more, and a top
//                               byte of 0 whatever bits 24-31 held
__attribute__((target("avx2"))) inline __m256i UnchangedLanes256(__m256i x, __m256i y) {
    const __m256i step = _mm256_set1_epi32(0x00101010);
    return _mm256_subs_epu8(step, _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x)));
}

// One load into a register: the compiler would otherwise fold the load into both subtractions
// that read it, which doubles the loads (the floor's own limit) and kept the count at 1.5 times
// the floor with the frames in cache.
__attribute__((target("avx2"))) inline __m256i Load256(const TColor* p) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    asm("" : "+x"(v));
    return v;
}

// 32 pixels a step. With the frames in cache the kernel is bound by vector arithmetic, not
// memory, so the lanes of four registers are tested together: two saturating packs narrow
// them to one register of bytes, each still 0 exactly where its pixel changed (a positive lane
// stays positive), and one compare and one subtraction count all 32. That is 5.25 operations a
// register of 8 pixels where testing and counting each on its own took 6. The byte counters
// are summed every 255 steps, before they could wrap; the packs mix the pixels' order, which
// a count does not care about.
template <bool kAgainstInvalid>
__attribute__((target("avx2"))) std::uint64_t CountAvx2(const TColor* a, const TColor* b,
                                                        std::size_t n) {
    const __m256i invalid = _mm256_set1_epi32(-1);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = _mm256_setzero_si256();
    // A 32-byte load that straddles two cache lines costs two: the first pixels, up to a's next
    // 32-byte boundary, are counted one by one (b usually shares a's offset, as both come from
    // the same allocator with the same sizes).
    std::size_t i =
        std::min(n, (32 - reinterpret_cast<std::uintptr_t>(a) % 32) % 32 / sizeof(TColor));
    std::uint64_t count = CountScalar<kAgainstInvalid>(a, b, i);
    while (n - i >= 32) {
        const std::size_t steps = std::min<std::size_t>((n - i) / 32, 255);
        __m256i bytes = _mm256_setzero_si256();
        for (std::size_t s = 0; s < steps; ++s, i += 32) {
            const __m256i u0 =
                UnchangedLanes256(Load256(a + i), kAgainstInvalid ? invalid : Load256(b + i));
            const __m256i u1 = UnchangedLanes256(Load256(a + i + 8),
                                                 kAgainstInvalid ? invalid : Load256(b + i + 8));
            const __m256i u2 = UnchangedLanes256(Load256(a + i + 16),
                                                 kAgainstInvalid ? invalid : Load256(b + i + 16));
            const __m256i u3 = UnchangedLanes256(Load256(a + i + 24),
                                                 kAgainstInvalid ? invalid : Load256(b + i + 24));
            const __m256i packed =
                _mm256_packs_epi16(_mm256_packs_epi32(u0, u1), _mm256_packs_epi32(u2, u3));
            bytes = _mm256_sub_epi8(bytes, _mm256_cmpeq_epi8(packed, zero));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    count += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    // The remaining 0..31 pixels: SSE2 steps of 8, then single pixels.
    return count + CountSse2<kAgainstInvalid>(a + i, kAgainstInvalid ? b : b + i, n - i);
}

// With the frames in cache the AVX2 kernel is bound by arithmetic, not memory: 512-bit
// registers halve the instructions per pixel. The compare yields a mask, which adds one to the
// lanes it selects.
__attribute__((target("avx512f,avx512bw"))) inline __mmask16 ChangedLanes512(__m512i x, __m512i y) {
    const __m512i step = _mm512_set1_epi32(0x00101010);
    const __m512i d = _mm512_or_si512(_mm512_subs_epu8(x, y), _mm512_subs_epu8(y, x));
    return _mm512_cmpeq_epi32_mask(_mm512_min_epu8(d, step), step);
}

template <bool kAgainstInvalid>
__attribute__((target("avx512f,avx512bw,popcnt"))) std::uint64_t
CountAvx512(const TColor* a, const TColor* b, std::size_t n) {
    const __m512i invalid = _mm512_set1_epi32(-1);
    // A 64-byte load that straddles two cache lines costs two: the first pixels, up to a's
    // next 64-byte boundary, go through the narrower kernels. (b usually shares a's offset,
    // as both come from the same allocator with the same sizes.)
    const std::size_t head =
        std::min(n, (64 - reinterpret_cast<std::uintptr_t>(a) % 64) % 64 / sizeof(TColor));
    std::uint64_t count = CountAvx2<kAgainstInvalid>(a, b, head);
    std::size_t i = head;
    for (; n - i >= 32; i += 32) {
        const __m512i x0 = _mm512_loadu_si512(a + i);
        const __m512i x1 = _mm512_loadu_si512(a + i + 16);
        const __m512i y0 = kAgainstInvalid ? invalid : _mm512_loadu_si512(b + i);
        const __m512i y1 = kAgainstInvalid ? invalid : _mm512_loadu_si512(b + i + 16);
        const unsigned both = static_cast<unsigned>(ChangedLanes512(x0, y0)) |
                              (static_cast<unsigned>(ChangedLanes512(x1, y1)) << 16);
        count += static_cast<unsigned>(_mm_popcnt_u32(both));
    }
    // The remaining 0..31 pixels: AVX2 steps of 16, then SSE2 and single pixels.
    return count + CountAvx2<kAgainstInvalid>(a + i, kAgainstInvalid ? b : b + i, n - i);
}

#endif // WATCH_COUNT_X86

struct Kernels {
    std::uint64_t (*pairs)(const TColor*, const TColor*, std::size_t);
    std::uint64_t (*againstInvalid)(const TColor*, const TColor*, std::size_t);
};

constexpr Kernels kScalar{CountScalar<false>, CountScalar<true>};
#if WATCH_COUNT_X86
constexpr Kernels kSse2{CountSse2<false>, CountSse2<true>};
constexpr Kernels kAvx2{CountAvx2<false>, CountAvx2<true>};
constexpr Kernels kAvx512{CountAvx512<false>, CountAvx512<true>};
#endif

bool ProcessorHasAvx2() {
#if WATCH_COUNT_X86
    // libgcc's check includes the system's support for the 256-bit registers (XGETBV).
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

bool ProcessorHasAvx512() {
#if WATCH_COUNT_X86
    // As for AVX2, libgcc also checks that the system saves the 512-bit and mask registers.
    // The kernel's head and tail run the AVX2 one, which a virtual CPU may mask on its own.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               ProcessorHasAvx2();
    }();
    return has;
#else
    return false;
#endif
}

std::atomic<CountPath> gForcedPath{CountPath::Automatic};

const Kernels& KernelsFor(CountPath path) {
    switch (path) {
#if WATCH_COUNT_X86
    case CountPath::Avx512:
        return kAvx512;
    case CountPath::Avx2:
        return kAvx2;
    case CountPath::Sse2:
        return kSse2;
#endif
    default:
        return kScalar;
    }
}

} // namespace

bool CountPathSupported(CountPath path) {
    switch (path) {
    case CountPath::Automatic:
    case CountPath::Scalar:
        return true;
    case CountPath::Sse2:
        return WATCH_COUNT_X86 != 0;
    case CountPath::Avx2:
        return ProcessorHasAvx2();
    case CountPath::Avx512:
        return ProcessorHasAvx512();
    }
    return false;
}

bool ForceCountPath(CountPath path) {
    if (!CountPathSupported(path))
        return false;
    gForcedPath.store(path, std::memory_order_relaxed);
    return true;
}

CountPath ActiveCountPath() {
    const CountPath forced = gForcedPath.load(std::memory_order_relaxed);
    if (forced != CountPath::Automatic)
        return forced;
    if (ProcessorHasAvx512())
        return CountPath::Avx512;
    if (ProcessorHasAvx2())
        return CountPath::Avx2;
    return WATCH_COUNT_X86 ? CountPath::Sse2 : CountPath::Scalar;
}

// Reads outside a frame yield the invalid colour, so the width x height region splits into:
// the rows and columns that both frames cover (pixel against pixel), the part that only one
// frame covers (its pixels against 255, 255, 255) and the part that neither covers (invalid
// against invalid, never a change). Each part is walked as packed rows; when both frames are
// exactly width pixels wide, their common rows are one contiguous run.
std::int32_t CountChangedPixels(const Frame& current, const Frame& previous, int width,
                                int height) {
    if (width <= 0 || height <= 0)
        return 0;
    const Kernels& k = KernelsFor(ActiveCountPath());

    const int curW = std::min(width, current.Width());
    const int curH = std::min(height, current.Height());
    const int prevW = std::min(width, previous.Width());
    const int prevH = std::min(height, previous.Height());
    const int bothW = std::min(curW, prevW);
    const int bothH = std::min(curH, prevH);
    const auto sz = [](int v) { return static_cast<std::size_t>(v); };

    std::uint64_t count = 0;
    if (bothW > 0 && bothH > 0) {
        if (current.Width() == bothW && previous.Width() == bothW) {
            count += k.pairs(current.Scanline(0), previous.Scanline(0), sz(bothW) * sz(bothH));
        } else {
            for (int y = 0; y < bothH; ++y)
                count += k.pairs(current.Scanline(y), previous.Scanline(y), sz(bothW));
        }
    }
    // Only one of the two frames can be wider than the common part.
    for (int y = 0; y < bothH; ++y) {
        if (curW > bothW)
            count += k.againstInvalid(current.Scanline(y) + bothW, nullptr, sz(curW - bothW));
        if (prevW > bothW)
            count += k.againstInvalid(previous.Scanline(y) + bothW, nullptr, sz(prevW - bothW));
    }
    // Rows below the common part, in whichever frame is taller.
    const auto rowsAgainstInvalid = [&](const Frame& f, int w, int h) {
        if (w <= 0 || h <= bothH)
            return;
        if (f.Width() == w) {
            count += k.againstInvalid(f.Scanline(bothH), nullptr, sz(w) * sz(h - bothH));
        } else {
            for (int y = bothH; y < h; ++y)
                count += k.againstInvalid(f.Scanline(y), nullptr, sz(w));
        }
    };
    rowsAgainstInvalid(current, curW, curH);
    rowsAgainstInvalid(previous, prevW, prevH);
    // Beyond the 32-bit range only for frames of more than 2^31 pixels (8 GiB), which no
    // preview area has.
    return static_cast<std::int32_t>(count);
}

} // namespace watch
