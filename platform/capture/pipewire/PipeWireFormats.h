// The pure parts of the PipeWire driver: SPA video formats as V4L2 fourccs, EnumFormat params as
// the format dialog's choices, and the check that a buffer holds a whole frame.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"
#include "platform/capture/driver/FrameSizes.h"

#include <cstdint>
#include <optional>
#include <vector>

struct spa_pod;

namespace capture {

// The V4L2 fourcc a camera node delivers for an SPA media subtype and raw video format (the
// format is ignored for compressed subtypes); 0 when there is none (Bayer without an order,
// H.264 and other formats our converter does not take).
std::uint32_t FourccFromSpa(std::uint32_t mediaSubtype, std::uint32_t videoFormat);

// The way back: SPA media subtype and raw video format for a fourcc; nullopt when PipeWire has
// no name for it.
struct SpaVideoFormat {
    std::uint32_t mediaSubtype = 0;
    std::uint32_t videoFormat = 0;
    friend bool operator==(const SpaVideoFormat&, const SpaVideoFormat&) = default;
};
std::optional<SpaVideoFormat> SpaFromFourcc(std::uint32_t fourcc);

// One EnumFormat param, as sizes (discrete or a range) with the rates each offers.
struct FormatOffer {
    std::uint32_t fourcc = 0;
    SizeOffer size;
    std::vector<FrameInterval> intervals; // fastest and slowest only, when the param gives a range
};

// Reads an EnumFormat (or Format) param of a video node. nullopt when it is not video, names a
// format without a fourcc, or lacks a size.
std::optional<FormatOffer> ParseFormatOffer(const spa_pod* param);

// Writes into storage an EnumFormat param that offers exactly mode (its rate left open when
// the interval is 0/0). nullptr when PipeWire has no name for the fourcc or storage is too small.
const spa_pod* BuildModeParam(const VideoFormat& mode, std::uint8_t* storage, std::size_t size);

// Merges offers into the dialog's list: one entry per fourcc in the order first seen, its sizes
// in the order offered (a range as ExpandSizeOffer lists it), each size's intervals without
// repeats.
// A size offered with no rate lists one interval of 0/0: the camera's own rate.
std::vector<PixelFormatChoice> MergeFormatOffers(const std::vector<FormatOffer>& offers);

// Bytes a buffer needs to hold one whole frame of fourcc at width x height with rows of stride
// bytes (0: packed); nullopt for a format whose size cannot be told. Compressed frames need one.
std::optional<std::size_t> FrameBytes(std::uint32_t fourcc, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t stride);

// What a buffer's chunk says about its data.
struct ChunkView {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t maxSize = 0; // the mapped data's size
    bool corrupted = false;
};

// True when the chunk lies inside the buffer, is not flagged corrupted and holds at least
// `needed` bytes: a shorter one is a frame the camera did not finish.
bool ChunkHoldsFrame(const ChunkView& chunk, std::size_t needed);

} // namespace capture
