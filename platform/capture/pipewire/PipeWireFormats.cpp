// The pure parts of the PipeWire driver: SPA video formats as V4L2 fourccs, EnumFormat params as
// the format dialog's choices, and the check that a buffer holds a whole frame.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireFormats.h"

#include "platform/capture/driver/PixelLayout.h"

#include <algorithm>
#include <linux/videodev2.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/raw.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

// The builder's padding write trips false bounds warnings in GCC 12 once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <spa/pod/builder.h>

namespace capture {

namespace {

struct FormatPair {
    std::uint32_t spa;
    std::uint32_t fourcc;
};

// PipeWire's V4L2 source names the formats it knows by SPA video format. Where several fourccs
// share one SPA name (XBGR32 and the older BGR32 are both BGRx) the node sets the first listed
// here when it is asked for that name, so that is the one its frames are in.
constexpr FormatPair kRawFormats[] = {
    {SPA_VIDEO_FORMAT_RGB15, V4L2_PIX_FMT_XRGB555},
    {SPA_VIDEO_FORMAT_BGR15, V4L2_PIX_FMT_XRGB555X},
    {SPA_VIDEO_FORMAT_RGB16, V4L2_PIX_FMT_RGB565},
    {SPA_VIDEO_FORMAT_BGR, V4L2_PIX_FMT_BGR24},
    {SPA_VIDEO_FORMAT_RGB, V4L2_PIX_FMT_RGB24},
    {SPA_VIDEO_FORMAT_BGRA, V4L2_PIX_FMT_ABGR32},
    {SPA_VIDEO_FORMAT_BGRx, V4L2_PIX_FMT_XBGR32},
    {SPA_VIDEO_FORMAT_ARGB, V4L2_PIX_FMT_ARGB32},
    {SPA_VIDEO_FORMAT_xRGB, V4L2_PIX_FMT_XRGB32},
    {SPA_VIDEO_FORMAT_GRAY8, V4L2_PIX_FMT_GREY},
    {SPA_VIDEO_FORMAT_GRAY16_LE, V4L2_PIX_FMT_Y16},
    {SPA_VIDEO_FORMAT_GRAY16_BE, V4L2_PIX_FMT_Y16_BE},
    {SPA_VIDEO_FORMAT_YVU9, V4L2_PIX_FMT_YVU410},
    {SPA_VIDEO_FORMAT_YV12, V4L2_PIX_FMT_YVU420},
    {SPA_VIDEO_FORMAT_YUY2, V4L2_PIX_FMT_YUYV},
    {SPA_VIDEO_FORMAT_YVYU, V4L2_PIX_FMT_YVYU},
    {SPA_VIDEO_FORMAT_UYVY, V4L2_PIX_FMT_UYVY},
    {SPA_VIDEO_FORMAT_Y42B, V4L2_PIX_FMT_YUV422P},
    {SPA_VIDEO_FORMAT_Y41B, V4L2_PIX_FMT_YUV411P},
    {SPA_VIDEO_FORMAT_YUV9, V4L2_PIX_FMT_YUV410},
    {SPA_VIDEO_FORMAT_I420, V4L2_PIX_FMT_YUV420},
    {SPA_VIDEO_FORMAT_NV12, V4L2_PIX_FMT_NV12},
    {SPA_VIDEO_FORMAT_NV21, V4L2_PIX_FMT_NV21},
    {SPA_VIDEO_FORMAT_NV16, V4L2_PIX_FMT_NV16},
    {SPA_VIDEO_FORMAT_NV61, V4L2_PIX_FMT_NV61},
    {SPA_VIDEO_FORMAT_NV24, V4L2_PIX_FMT_NV24},
};

// The values of one property: a plain value, or a choice whose first entry is only its
// default (an enum lists every alternative after it).
struct PropValues {
    std::uint32_t choice = SPA_CHOICE_None;
    std::uint32_t type = SPA_TYPE_None;
    const void* values = nullptr;
    std::uint32_t count = 0;
};

std::optional<PropValues> propValues(const spa_pod* param, std::uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, key);
    if (!prop)
        return std::nullopt;
    PropValues out;
    std::uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    if (!value || count == 0)
        return std::nullopt;
    out.choice = choice;
    out.type = value->type;
    out.values = SPA_POD_BODY_CONST(value);
    out.count = count;
    return out;
}

template <typename T> const T* valuesAs(const PropValues& prop, std::uint32_t type) {
    return prop.type == type ? static_cast<const T*>(prop.values) : nullptr;
}

FrameInterval intervalOf(const spa_fraction& rate) {
    // A rate of n/d frames a second is a frame interval of d/n seconds.
    return {rate.denom, rate.num};
}

void addInterval(std::vector<FrameInterval>& intervals, FrameInterval interval) {
    if (!interval.known())
        return;
    if (std::find(intervals.begin(), intervals.end(), interval) == intervals.end())
        intervals.push_back(interval);
}

void addSize(PixelFormatChoice& choice, std::uint32_t width, std::uint32_t height,
             const std::vector<FrameInterval>& intervals) {
    auto it = std::find_if(choice.sizes.begin(), choice.sizes.end(),
                           [&](const auto& s) { return s.width == width && s.height == height; });
    if (it == choice.sizes.end()) {
        choice.sizes.push_back({width, height, {}});
        it = choice.sizes.end() - 1;
    }
    for (const FrameInterval& interval : intervals)
        addInterval(it->intervals, interval);
}

} // namespace

std::uint32_t FourccFromSpa(std::uint32_t mediaSubtype, std::uint32_t videoFormat) {
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg)
        return V4L2_PIX_FMT_MJPEG;
    if (mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return 0;
    for (const FormatPair& pair : kRawFormats) {
        if (pair.spa == videoFormat)
            return pair.fourcc;
    }
    return 0;
}

std::optional<SpaVideoFormat> SpaFromFourcc(std::uint32_t fourcc) {
    if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG)
        return SpaVideoFormat{SPA_MEDIA_SUBTYPE_mjpg, SPA_VIDEO_FORMAT_ENCODED};
    for (const FormatPair& pair : kRawFormats) {
        if (pair.fourcc == fourcc)
            return SpaVideoFormat{SPA_MEDIA_SUBTYPE_raw, pair.spa};
    }
    return std::nullopt;
}

std::optional<FormatOffer> ParseFormatOffer(const spa_pod* param) {
    if (!param || !spa_pod_is_object(param))
        return std::nullopt;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return std::nullopt;

    std::uint32_t videoFormat = SPA_VIDEO_FORMAT_ENCODED;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        const auto format = propValues(param, SPA_FORMAT_VIDEO_format);
        const std::uint32_t* ids = format ? valuesAs<std::uint32_t>(*format, SPA_TYPE_Id) : nullptr;
        // A camera names one format per param; a choice of several is not a camera's.
        if (!ids || (format->choice != SPA_CHOICE_None && format->count != 2))
            return std::nullopt;
        videoFormat = ids[format->choice == SPA_CHOICE_None ? 0 : 1];
    }
    FormatOffer offer;
    offer.fourcc = FourccFromSpa(mediaSubtype, videoFormat);
    if (offer.fourcc == 0)
        return std::nullopt;

    const auto size = propValues(param, SPA_FORMAT_VIDEO_size);
    const spa_rectangle* rects =
        size ? valuesAs<spa_rectangle>(*size, SPA_TYPE_Rectangle) : nullptr;
    if (!rects)
        return std::nullopt;
    if (size->choice == SPA_CHOICE_None) {
        offer.size = SizeOffer::discrete(rects[0].width, rects[0].height);
    } else if ((size->choice == SPA_CHOICE_Range || size->choice == SPA_CHOICE_Step) &&
               size->count >= 3) {
        const bool stepped = size->choice == SPA_CHOICE_Step && size->count >= 4;
        offer.size = {rects[1].width,  rects[2].width,  stepped ? rects[3].width : 1,
                      rects[1].height, rects[2].height, stepped ? rects[3].height : 1};
    } else {
        // An enum of sizes, or a choice with only its default: the default.
        offer.size = SizeOffer::discrete(rects[0].width, rects[0].height);
    }
    if (offer.size.maxWidth == 0 || offer.size.maxHeight == 0)
        return std::nullopt;

    if (const auto rate = propValues(param, SPA_FORMAT_VIDEO_framerate)) {
        if (const spa_fraction* rates = valuesAs<spa_fraction>(*rate, SPA_TYPE_Fraction)) {
            if (rate->choice == SPA_CHOICE_None) {
                addInterval(offer.intervals, intervalOf(rates[0]));
            } else if (rate->choice == SPA_CHOICE_Enum) {
                for (std::uint32_t i = rate->count > 1 ? 1 : 0; i < rate->count; ++i)
                    addInterval(offer.intervals, intervalOf(rates[i]));
            } else if (rate->count >= 3) {
                // A range from rates[1] to rates[2] frames a second: slowest first, as V4L2 does.
                addInterval(offer.intervals, intervalOf(rates[1]));
                addInterval(offer.intervals, intervalOf(rates[2]));
            }
        }
    }
    return offer;
}

const spa_pod* BuildModeParam(const VideoFormat& mode, std::uint8_t* storage, std::size_t size) {
    const auto spa = SpaFromFourcc(mode.fourcc);
    if (!spa || mode.width == 0 || mode.height == 0)
        return nullptr;
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, static_cast<std::uint32_t>(size));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, spa->mediaSubtype);
    if (spa->mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, spa->videoFormat);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, mode.width, mode.height);
    if (mode.interval.known()) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&b, mode.interval.denominator, mode.interval.numerator);
    }
    auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
    // The builder writes nothing past its storage but says when it ran out.
    if (b.state.offset > size)
        return nullptr;
    return param;
}

std::vector<PixelFormatChoice> MergeFormatOffers(const std::vector<FormatOffer>& offers) {
    std::vector<PixelFormatChoice> formats;
    for (const FormatOffer& offer : offers) {
        auto it = std::find_if(formats.begin(), formats.end(),
                               [&](const auto& f) { return f.fourcc == offer.fourcc; });
        if (it == formats.end()) {
            PixelFormatChoice choice;
            choice.fourcc = offer.fourcc;
            formats.push_back(std::move(choice));
            it = formats.end() - 1;
        }
        for (const FrameSize& size : ExpandSizeOffer(offer.size))
            addSize(*it, size.width, size.height, offer.intervals);
    }
    // A camera that offers no rate runs at its own (libcamera's nodes): that is the one rate.
    for (PixelFormatChoice& format : formats) {
        for (FrameSizeChoice& size : format.sizes) {
            if (size.intervals.empty())
                size.intervals.push_back({});
        }
    }
    return formats;
}

std::optional<std::size_t> FrameBytes(std::uint32_t fourcc, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t stride) {
    if (width == 0 || height == 0)
        return std::nullopt;
    if (IsCompressedFormat(fourcc))
        return 1; // compressed: the decoder tells a short frame
    const auto layout = LayoutOf({fourcc, width, height, stride});
    if (!layout)
        return std::nullopt;
    return layout->bytes;
}

bool ChunkHoldsFrame(const ChunkView& chunk, std::size_t needed) {
    if (chunk.corrupted || chunk.offset > chunk.maxSize)
        return false;
    if (chunk.size > chunk.maxSize - chunk.offset)
        return false;
    return chunk.size >= needed && needed > 0;
}

} // namespace capture

#pragma GCC diagnostic pop
