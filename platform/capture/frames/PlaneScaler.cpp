// Bilinear down-scaling of one 8-bit image plane, for the camera frames shown in the window.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/PlaneScaler.h"

#include <algorithm>
#include <cstring>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define WEBCAM_HAVE_SSSE3_SHUFFLES 1
#endif

namespace capture {

namespace {

// A shuffle reads 16 source bytes and makes 8 output pixels, or 4 where 8 would need more than
// 16 (a ratio between 2 and 4: a 1280-pixel frame into the window).
constexpr int kLoad = 16;
constexpr int kMostPerBlock = 8;
constexpr int kWeightBits = 6; // both weights fit a signed byte: 64 - f and f, f < 64

// libyuv's centre sampling: the first output pixel's centre in 16.16 fixed point, and the step.
struct Slope {
    std::int64_t start;
    std::int64_t step;
};
Slope centreSlope(int source, int target) {
    const std::int64_t step = (static_cast<std::int64_t>(source) << 16) / target;
    return {step / 2 - 32768, step};
}

#ifdef WEBCAM_HAVE_SSSE3_SHUFFLES
bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Each block: its 16 source bytes shuffled into (left, right) neighbour pairs, each pair
// weighted and summed, rounded, packed to bytes. A block of 4 fills half the shuffle.
__attribute__((target("ssse3"))) void filterBlocksSsse3(const std::uint8_t* row, std::uint8_t* out,
                                                        int blocks, int perBlock, const int* starts,
                                                        const std::uint8_t* shuffles,
                                                        const std::int8_t* weights) {
    const __m128i half = _mm_set1_epi16(1 << (kWeightBits - 1));
    for (int b = 0; b < blocks; ++b) {
        const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + starts[b]));
        const __m128i pairs = _mm_shuffle_epi8(
            source, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles + kLoad * b)));
        const __m128i sums = _mm_maddubs_epi16(
            pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + kLoad * b)));
        const __m128i pixels = _mm_srli_epi16(_mm_add_epi16(sums, half), kWeightBits);
        const __m128i packed = _mm_packus_epi16(pixels, pixels);
        if (perBlock == kMostPerBlock) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + kMostPerBlock * b), packed);
        } else {
            const int four = _mm_cvtsi128_si32(packed);
            std::memcpy(out + 4 * b, &four, 4);
        }
    }
}
#else
bool haveSsse3() {
    return false;
}
#endif

} // namespace

// Works out each block's shuffle once per pair of widths: blocks of 8 output pixels where
// each block's pixels all come from one 16-byte load, else of 4; false when neither fits (a
// ratio past 4) or the target is not smaller.
bool PlaneScaler::prepare(int sourceWidth, int targetWidth) {
    if (sourceWidth == sourceWidth_ && targetWidth == targetWidth_)
        return perBlock_ != 0;
    sourceWidth_ = sourceWidth;
    targetWidth_ = targetWidth;
    perBlock_ = 0;
    if (targetWidth >= sourceWidth || targetWidth <= 0)
        return false;
    for (const int perBlock : {kMostPerBlock, kMostPerBlock / 2})
        if (prepareBlocks(sourceWidth, targetWidth, perBlock)) {
            perBlock_ = perBlock;
            break;
        }
    if (perBlock_ == 0)
        return false;
    // A block may read up to kLoad bytes from its start, and a right neighbour one past the
    // last pixel (with weight 0): the row has room for both.
    row_.assign(static_cast<std::size_t>(sourceWidth) + kLoad, 0);
    return true;
}

bool PlaneScaler::prepareBlocks(int sourceWidth, int targetWidth, int perBlock) {
    blockStart_.clear();
    shuffles_.clear();
    weights_.clear();
    tailIndex_.clear();
    tailFraction_.clear();
    const Slope slope = centreSlope(sourceWidth, targetWidth);
    const int blocks = targetWidth / perBlock;
    std::int64_t x = slope.start;
    const auto position = [&](int& index, int& fraction) {
        const std::int64_t at = std::max<std::int64_t>(x, 0);
        index = static_cast<int>(at >> 16);
        fraction = static_cast<int>((at >> (16 - kWeightBits)) & ((1 << kWeightBits) - 1));
        // The right neighbour must lie in the row: the last pixel takes only itself.
        if (index >= sourceWidth - 1) {
            index = sourceWidth - 1;
            fraction = 0;
        }
        x += slope.step;
    };
    for (int b = 0; b < blocks; ++b) {
        int index[kMostPerBlock] = {}, fraction[kMostPerBlock] = {};
        for (int k = 0; k < perBlock; ++k)
            position(index[k], fraction[k]);
        const int start = index[0];
        if (index[perBlock - 1] + 1 - start >= kLoad)
            return false;
        blockStart_.push_back(start);
        for (int k = 0; k < kMostPerBlock; ++k) {
            // The lanes a block of 4 leaves over repeat its first pixel; they are not stored.
            const int i = k < perBlock ? k : 0;
            shuffles_.push_back(static_cast<std::uint8_t>(index[i] - start));
            shuffles_.push_back(static_cast<std::uint8_t>(index[i] + 1 - start));
            weights_.push_back(static_cast<std::int8_t>((1 << kWeightBits) - fraction[i]));
            weights_.push_back(static_cast<std::int8_t>(fraction[i]));
        }
    }
    for (int t = blocks * perBlock; t < targetWidth; ++t) {
        int index = 0, fraction = 0;
        position(index, fraction);
        tailIndex_.push_back(index);
        tailFraction_.push_back(fraction);
    }
    return true;
}

void PlaneScaler::scale(const std::uint8_t* source, int sourceStride, int sourceWidth,
                        int sourceHeight, std::uint8_t* target, int targetStride, int targetWidth,
                        int targetHeight) {
    lastUsedShuffles_ = false;
    if (!shufflesAllowed_ || !haveSsse3() || sourceHeight < targetHeight || targetHeight <= 0 ||
        !prepare(sourceWidth, targetWidth)) {
        libyuv::ScalePlane(source, sourceStride, sourceWidth, sourceHeight, target, targetStride,
                           targetWidth, targetHeight, libyuv::kFilterBilinear);
        return;
    }
#ifdef WEBCAM_HAVE_SSSE3_SHUFFLES
    lastUsedShuffles_ = true;
    const Slope slope = centreSlope(sourceHeight, targetHeight);
    const std::int64_t lastRow = static_cast<std::int64_t>(sourceHeight - 1) << 16;
    std::int64_t y = slope.start;
    const int blocks = static_cast<int>(blockStart_.size());
    for (int r = 0; r < targetHeight; ++r, y += slope.step) {
        const std::int64_t at = std::clamp<std::int64_t>(y, 0, lastRow);
        const int index = static_cast<int>(at >> 16);
        const int fraction = static_cast<int>((at >> 8) & 255);
        const std::uint8_t* upper = source + static_cast<std::ptrdiff_t>(index) * sourceStride;
        const std::uint8_t* lower =
            index + 1 < sourceHeight ? upper + sourceStride : upper; // the last row alone
        // Rows blended as libyuv's bilinear filter blends them (256 steps), into the padded row.
        libyuv::InterpolatePlane(upper, sourceStride, lower, sourceStride, row_.data(), sourceWidth,
                                 sourceWidth, 1, fraction);
        std::uint8_t* out = target + static_cast<std::ptrdiff_t>(r) * targetStride;
        filterBlocksSsse3(row_.data(), out, blocks, perBlock_, blockStart_.data(), shuffles_.data(),
                          weights_.data());
        for (std::size_t t = 0; t < tailIndex_.size(); ++t) {
            const int i = tailIndex_[t], f = tailFraction_[t];
            out[blocks * perBlock_ + static_cast<int>(t)] = static_cast<std::uint8_t>(
                (row_[static_cast<std::size_t>(i)] * ((1 << kWeightBits) - f) +
                 row_[static_cast<std::size_t>(i) + 1] * f + (1 << (kWeightBits - 1))) >>
                kWeightBits);
        }
    }
#endif
}

} // namespace capture
