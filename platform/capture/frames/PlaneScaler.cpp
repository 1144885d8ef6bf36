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

// A shuffle reads 16 source bytes and makes 8 output pixels, or 4 or 2 where 8 would need more
// than 16 (a ratio between 2 and 4: a 1280-pixel frame into the window; past 4: 1920 pixels).
constexpr int kLoad = PlaneScaler::kRowRoom;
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
        } else if (perBlock == kMostPerBlock / 2) {
            const int four = _mm_cvtsi128_si32(packed);
            std::memcpy(out + 4 * b, &four, 4);
        } else {
            const auto two = static_cast<std::uint16_t>(_mm_cvtsi128_si32(packed));
            std::memcpy(out + 2 * b, &two, 2);
        }
    }
}
// Two RGB (or BGR) output pixels: each one's two source pixels (6 bytes, from 8 loaded at its
// left neighbour) shuffled into (left, right) pairs in the picture's B, G, R, A order, weighted,
// summed and rounded as the plane filter does.
__attribute__((target("ssse3"))) inline __m128i
twoRgbPixels(const std::uint8_t* row, const int* index, const std::int8_t* weights, __m128i order) {
    const __m128i lo = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(row + 3 * static_cast<std::ptrdiff_t>(index[0])));
    const __m128i hi = _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(row + 3 * static_cast<std::ptrdiff_t>(index[1])));
    const __m128i pairs = _mm_shuffle_epi8(_mm_unpacklo_epi64(lo, hi), order);
    const __m128i sums =
        _mm_maddubs_epi16(pairs, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights)));
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(1 << (kWeightBits - 1))), kWeightBits);
}

// Four output pixels a step, alpha set afterwards.
__attribute__((target("ssse3"))) void filterRgbSsse3(const std::uint8_t* row, std::uint8_t* out,
                                                     int quads, const int* index,
                                                     const std::int8_t* weights, bool bgr) {
    const __m128i order = bgr ? _mm_setr_epi8(0, 3, 1, 4, 2, 5, 0, 0, 8, 11, 9, 12, 10, 13, 8, 8)
                              : _mm_setr_epi8(2, 5, 1, 4, 0, 3, 0, 0, 10, 13, 9, 12, 8, 11, 8, 8);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (int q = 0; q < quads; ++q) {
        const int k = 4 * q;
        const __m128i pixels = _mm_or_si128(
            _mm_packus_epi16(twoRgbPixels(row, index + k, weights + 8 * k, order),
                             twoRgbPixels(row, index + k + 2, weights + 8 * (k + 2), order)),
            alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * q), pixels);
    }
}
#else
bool haveSsse3() {
    return false;
}
#endif

} // namespace

RowSteps::RowSteps(int sourceHeight, int targetHeight)
    : sourceHeight_(sourceHeight), lastRow_(static_cast<std::int64_t>(sourceHeight - 1) << 16) {
    const Slope slope = centreSlope(sourceHeight, targetHeight);
    y_ = slope.start;
    step_ = slope.step;
}

RowBlend RowSteps::next() {
    const std::int64_t at = std::clamp<std::int64_t>(y_, 0, lastRow_);
    y_ += step_;
    RowBlend blend;
    blend.upper = static_cast<int>(at >> 16);
    blend.fraction = static_cast<int>((at >> 8) & 255);
    blend.lower = blend.upper + 1 < sourceHeight_ ? blend.upper + 1 : blend.upper;
    return blend;
}

void BlendRows(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, int bytes,
               int fraction) {
    libyuv::InterpolatePlane(upper, bytes, lower, bytes, out, bytes, bytes, 1, fraction);
}

// Works out each block's shuffle once per pair of widths: blocks of 8 output pixels where
// each block's pixels all come from one 16-byte load, else of 4, else of 2; where none fits (a
// ratio past 14), or without SSSE3, every pixel is filtered as the tail is.
void PlaneScaler::prepare(int sourceWidth, int targetWidth) {
    const bool shuffles = shufflesAllowed_ && haveSsse3();
    if (!preparedRgb_ && sourceWidth == sourceWidth_ && targetWidth == targetWidth_ &&
        shuffles == preparedShuffles_)
        return;
    sourceWidth_ = sourceWidth;
    targetWidth_ = targetWidth;
    preparedShuffles_ = shuffles;
    preparedRgb_ = false;
    perBlock_ = 0;
    bool prepared = false;
    if (shuffles)
        for (const int perBlock : {kMostPerBlock, kMostPerBlock / 2, kMostPerBlock / 4})
            if (prepareBlocks(sourceWidth, targetWidth, perBlock)) {
                perBlock_ = perBlock;
                prepared = true;
                break;
            }
    if (!prepared)
        prepareBlocks(sourceWidth, targetWidth, 0);
    // A block may read up to kLoad bytes from its start, and a right neighbour one past the
    // last pixel (with weight 0): the row has room for both.
    row_.assign(static_cast<std::size_t>(sourceWidth) + kLoad, 0);
}

// perBlock 0: no blocks, every pixel in the tail.
bool PlaneScaler::prepareBlocks(int sourceWidth, int targetWidth, int perBlock) {
    blockStart_.clear();
    shuffles_.clear();
    weights_.clear();
    tailIndex_.clear();
    tailFraction_.clear();
    const Slope slope = centreSlope(sourceWidth, targetWidth);
    const int blocks = perBlock ? targetWidth / perBlock : 0;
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
            // The lanes a smaller block leaves over repeat its first pixel; they are not stored.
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

void PlaneScaler::prepareRows(int sourceWidth, int targetWidth) {
    prepare(sourceWidth, targetWidth);
    lastUsedShuffles_ = perBlock_ != 0;
}

void PlaneScaler::filterRow(std::uint8_t* out) {
    filterRow(row_.data(), out);
}

void PlaneScaler::filterRow(const std::uint8_t* row, std::uint8_t* out) const {
    const int blocks = static_cast<int>(blockStart_.size());
#ifdef WEBCAM_HAVE_SSSE3_SHUFFLES
    if (blocks > 0)
        filterBlocksSsse3(row, out, blocks, perBlock_, blockStart_.data(), shuffles_.data(),
                          weights_.data());
#endif
    std::uint8_t* tail = out + blocks * perBlock_;
    for (std::size_t t = 0; t < tailIndex_.size(); ++t) {
        const auto i = static_cast<std::size_t>(tailIndex_[t]);
        const int f = tailFraction_[t];
        tail[t] = static_cast<std::uint8_t>(
            (row[i] * ((1 << kWeightBits) - f) + row[i + 1] * f + (1 << (kWeightBits - 1))) >>
            kWeightBits);
    }
}

// Every output pixel's left neighbour and fraction (the tail tables), and its weights as the
// RGB filter reads them.
void PlaneScaler::prepareRgbRows(int sourceWidth, int targetWidth) {
    const bool shuffles = shufflesAllowed_ && haveSsse3();
    lastUsedShuffles_ = shuffles;
    if (preparedRgb_ && sourceWidth == sourceWidth_ && targetWidth == targetWidth_ &&
        shuffles == preparedShuffles_)
        return;
    sourceWidth_ = sourceWidth;
    targetWidth_ = targetWidth;
    preparedShuffles_ = shuffles;
    preparedRgb_ = true;
    perBlock_ = 0;
    prepareBlocks(sourceWidth, targetWidth, 0);
    pairWeights_.clear();
    for (const int f : tailFraction_)
        for (int c = 0; c < 4; ++c) {
            pairWeights_.push_back(static_cast<std::int8_t>((1 << kWeightBits) - f));
            pairWeights_.push_back(static_cast<std::int8_t>(f));
        }
    // The last pixel's 8-byte load runs 5 bytes past its own 3.
    row_.assign(3 * static_cast<std::size_t>(sourceWidth) + kLoad, 0);
}

void PlaneScaler::filterRgbRow(std::uint8_t* out, bool bgr) {
    const int width = static_cast<int>(tailIndex_.size());
    int done = 0;
#ifdef WEBCAM_HAVE_SSSE3_SHUFFLES
    if (lastUsedShuffles_) {
        const int quads = width / 4;
        filterRgbSsse3(row_.data(), out, quads, tailIndex_.data(), pairWeights_.data(), bgr);
        done = 4 * quads;
    }
#endif
    const int red = bgr ? 2 : 0, blue = bgr ? 0 : 2;
    for (int t = done; t < width; ++t) {
        const std::uint8_t* left = row_.data() + 3 * static_cast<std::size_t>(tailIndex_[t]);
        const int f = tailFraction_[t];
        const auto mix = [&](int c) {
            return static_cast<std::uint8_t>(
                (left[c] * ((1 << kWeightBits) - f) + left[c + 3] * f + (1 << (kWeightBits - 1))) >>
                kWeightBits);
        };
        std::uint8_t* pixel = out + 4 * static_cast<std::size_t>(t);
        pixel[0] = mix(blue);
        pixel[1] = mix(1);
        pixel[2] = mix(red);
        pixel[3] = 0xff;
    }
}

void PlaneScaler::scale(const std::uint8_t* source, int sourceStride, int sourceWidth,
                        int sourceHeight, std::uint8_t* target, int targetStride, int targetWidth,
                        int targetHeight) {
    lastUsedShuffles_ = false;
    if (!shufflesAllowed_ || !haveSsse3() || sourceHeight < targetHeight || targetHeight <= 0 ||
        targetWidth >= sourceWidth || targetWidth <= 0) {
        libyuv::ScalePlane(source, sourceStride, sourceWidth, sourceHeight, target, targetStride,
                           targetWidth, targetHeight, libyuv::kFilterBilinear);
        return;
    }
    prepareRows(sourceWidth, targetWidth);
    RowSteps steps(sourceHeight, targetHeight);
    for (int r = 0; r < targetHeight; ++r) {
        const RowBlend blend = steps.next();
        BlendRows(source + static_cast<std::ptrdiff_t>(blend.upper) * sourceStride,
                  source + static_cast<std::ptrdiff_t>(blend.lower) * sourceStride, row_.data(),
                  sourceWidth, blend.fraction);
        filterRow(target + static_cast<std::ptrdiff_t>(r) * targetStride);
    }
}

} // namespace capture
