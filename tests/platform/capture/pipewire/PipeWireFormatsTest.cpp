// The PipeWire driver's pure parts, with no daemon: format mapping, EnumFormat params, the mode
// chosen for a window and the check that a buffer holds a whole frame.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireFormats.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/format.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

namespace {

using capture::ChunkView;
using capture::FormatOffer;
using capture::FrameInterval;
using capture::PixelFormatChoice;
using capture::VideoFormat;

struct MappingCase {
    std::uint32_t subtype;
    std::uint32_t spaFormat;
    std::uint32_t fourcc; // 0: none
};

// Catches a raw format mapped to the wrong fourcc (the picture's colours or layout wrong), a
// shared SPA name mapped to the fourcc the camera does not send, MJPEG not recognised, and
// Bayer or H.264 let through as something the converter would misread. The fourccs are the
// codes themselves (the four characters, first in the lowest byte), not names the product's own
// table also uses.
TEST(PipeWireFormatsTest, SpaFormatsAsFourccs) {
    const MappingCase cases[] = {
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YUY2, 0x56595559 /* YUYV */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UYVY, 0x59565955 /* UYVY */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YVYU, 0x55595659 /* YVYU */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_RGB, 0x33424752 /* RGB3 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGR, 0x33524742 /* BGR3 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_BGRx, 0x34325258 /* XR24 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_xRGB, 0x34325842 /* BX24 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_I420, 0x32315559 /* YU12 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_YV12, 0x32315659 /* YV12 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV12, 0x3231564E /* NV12 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_NV21, 0x3132564E /* NV21 */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_GRAY8, 0x59455247 /* GREY */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_RGB16, 0x50424752 /* RGBP */},
        {SPA_MEDIA_SUBTYPE_mjpg, SPA_VIDEO_FORMAT_ENCODED, 0x47504A4D /* MJPG */},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_AYUV, 0},
        {SPA_MEDIA_SUBTYPE_raw, SPA_VIDEO_FORMAT_UNKNOWN, 0},
        {SPA_MEDIA_SUBTYPE_bayer, SPA_VIDEO_FORMAT_UNKNOWN, 0},
        {SPA_MEDIA_SUBTYPE_h264, SPA_VIDEO_FORMAT_ENCODED, 0},
    };
    for (const MappingCase& c : cases) {
        EXPECT_EQ(capture::FourccFromSpa(c.subtype, c.spaFormat), c.fourcc)
            << "subtype " << c.subtype << " format " << c.spaFormat;
        if (c.fourcc == 0)
            continue;
        // The way back names what the camera is asked for.
        const auto back = capture::SpaFromFourcc(c.fourcc);
        ASSERT_TRUE(back.has_value()) << c.fourcc;
        EXPECT_EQ(back->mediaSubtype, c.subtype);
        if (c.subtype == SPA_MEDIA_SUBTYPE_raw) {
            EXPECT_EQ(back->videoFormat, c.spaFormat);
        }
    }
    EXPECT_FALSE(capture::SpaFromFourcc(0x34363248 /* H264 */).has_value());
    EXPECT_EQ(capture::SpaFromFourcc(0x4745504A /* JPEG */)->mediaSubtype, SPA_MEDIA_SUBTYPE_mjpg);
}

// An EnumFormat param as PipeWire's V4L2 source writes one: a fixed format and size, the rates
// as an enum choice whose first entry repeats the default.
class ParamBuilder {
public:
    ParamBuilder() : b_(SPA_POD_BUILDER_INIT(storage_, sizeof storage_)) {
        spa_pod_builder_push_object(&b_, &frame_, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    }
    ParamBuilder& media(std::uint32_t type, std::uint32_t subtype) {
        spa_pod_builder_prop(&b_, SPA_FORMAT_mediaType, 0);
        spa_pod_builder_id(&b_, type);
        spa_pod_builder_prop(&b_, SPA_FORMAT_mediaSubtype, 0);
        spa_pod_builder_id(&b_, subtype);
        return *this;
    }
    ParamBuilder& format(std::uint32_t format) {
        spa_pod_builder_prop(&b_, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b_, format);
        return *this;
    }
    ParamBuilder& size(std::uint32_t width, std::uint32_t height) {
        spa_pod_builder_prop(&b_, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_rectangle(&b_, width, height);
        return *this;
    }
    // A stepwise range: default, min, max, step.
    ParamBuilder& sizeSteps(spa_rectangle min, spa_rectangle max, spa_rectangle step) {
        spa_pod_frame choice;
        spa_pod_builder_prop(&b_, SPA_FORMAT_VIDEO_size, 0);
        spa_pod_builder_push_choice(&b_, &choice, SPA_CHOICE_Step, 0);
        for (const spa_rectangle& r : {min, min, max, step})
            spa_pod_builder_rectangle(&b_, r.width, r.height);
        spa_pod_builder_pop(&b_, &choice);
        return *this;
    }
    // Frames per second as num/denom, the first being the default.
    ParamBuilder& rates(std::uint32_t choiceType, std::initializer_list<spa_fraction> rates) {
        spa_pod_frame choice;
        spa_pod_builder_prop(&b_, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_push_choice(&b_, &choice, choiceType, 0);
        for (const spa_fraction& f : rates)
            spa_pod_builder_fraction(&b_, f.num, f.denom);
        spa_pod_builder_pop(&b_, &choice);
        return *this;
    }
    const spa_pod* done() { return static_cast<const spa_pod*>(spa_pod_builder_pop(&b_, &frame_)); }

private:
    std::uint8_t storage_[1024];
    spa_pod_builder b_;
    spa_pod_frame frame_;
};

// Catches the enum's default read as one more rate, rates turned into intervals upside down
// (25 fps must be 1/25 s, 12.5 fps 2/25 s), and a param without a usable format accepted.
TEST(PipeWireFormatsTest, EnumFormatParamsAsOffers) {
    ParamBuilder vivid;
    const auto offer =
        capture::ParseFormatOffer(vivid.media(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw)
                                      .format(SPA_VIDEO_FORMAT_YUY2)
                                      .size(640, 480)
                                      .rates(SPA_CHOICE_Enum, {{1, 1}, {1, 1}, {25, 2}, {25, 1}})
                                      .done());
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->fourcc, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(offer->size.minWidth, 640u);
    EXPECT_EQ(offer->size.maxHeight, 480u);
    EXPECT_EQ(offer->intervals, (std::vector<FrameInterval>{{1, 1}, {2, 25}, {1, 25}}));

    ParamBuilder range;
    const auto stepped =
        capture::ParseFormatOffer(range.media(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_mjpg)
                                      .sizeSteps({160, 120}, {1920, 1080}, {16, 8})
                                      .rates(SPA_CHOICE_Range, {{30, 1}, {5, 1}, {30, 1}})
                                      .done());
    ASSERT_TRUE(stepped.has_value());
    EXPECT_EQ(stepped->fourcc, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(stepped->size.minWidth, 160u);
    EXPECT_EQ(stepped->size.maxWidth, 1920u);
    EXPECT_EQ(stepped->size.stepWidth, 16u);
    EXPECT_EQ(stepped->size.stepHeight, 8u);
    EXPECT_EQ(stepped->intervals, (std::vector<FrameInterval>{{1, 5}, {1, 30}}));

    ParamBuilder audio, bayer, sizeless;
    EXPECT_FALSE(
        capture::ParseFormatOffer(audio.media(SPA_MEDIA_TYPE_audio, SPA_MEDIA_SUBTYPE_raw).done())
            .has_value());
    EXPECT_FALSE(
        capture::ParseFormatOffer(
            bayer.media(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_bayer).size(640, 480).done())
            .has_value());
    EXPECT_FALSE(
        capture::ParseFormatOffer(sizeless.media(SPA_MEDIA_TYPE_video, SPA_MEDIA_SUBTYPE_raw)
                                      .format(SPA_VIDEO_FORMAT_YUY2)
                                      .done())
            .has_value());
    EXPECT_FALSE(capture::ParseFormatOffer(nullptr).has_value());
}

// Catches a mode asked for that is not the one chosen (the camera would then run another) and
// a rate left open when one was chosen; the param must read back as what was asked.
TEST(PipeWireFormatsTest, ModeParamReadsBackAsTheMode) {
    const VideoFormat modes[] = {{V4L2_PIX_FMT_YUYV, 640, 480, {1, 25}},
                                 {V4L2_PIX_FMT_MJPEG, 1280, 720, {1, 30}},
                                 {V4L2_PIX_FMT_RGB24, 320, 180, {2, 25}},
                                 {V4L2_PIX_FMT_NV12, 1920, 1080, {0, 0}}};
    for (const VideoFormat& mode : modes) {
        std::uint8_t storage[512];
        const auto offer =
            capture::ParseFormatOffer(capture::BuildModeParam(mode, storage, sizeof storage));
        ASSERT_TRUE(offer.has_value()) << mode.fourcc;
        EXPECT_EQ(offer->fourcc, mode.fourcc);
        EXPECT_EQ(offer->size.minWidth, mode.width);
        EXPECT_EQ(offer->size.maxWidth, mode.width);
        EXPECT_EQ(offer->size.minHeight, mode.height);
        if (mode.interval.denominator) {
            EXPECT_EQ(offer->intervals, std::vector<FrameInterval>{mode.interval});
        } else {
            EXPECT_TRUE(offer->intervals.empty());
        }
    }
    std::uint8_t storage[512], tiny[16];
    EXPECT_EQ(capture::BuildModeParam({V4L2_PIX_FMT_H264, 640, 480, {}}, storage, sizeof storage),
              nullptr);
    EXPECT_EQ(capture::BuildModeParam({V4L2_PIX_FMT_YUYV, 640, 480, {}}, tiny, sizeof tiny),
              nullptr);
}

FormatOffer discrete(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h,
                     std::vector<FrameInterval> intervals) {
    return {fourcc, capture::SizeOffer::discrete(w, h), std::move(intervals)};
}

// Catches one format listed twice (one entry per size param), a range offered only at its
// ends, and a mode not chosen by the V4L2 rule (smallest covering size, its highest rate).
TEST(PipeWireFormatsTest, OffersMergeAndChooseTheMode) {
    const auto formats = capture::MergeFormatOffers({
        discrete(V4L2_PIX_FMT_YUYV, 320, 180, {{1, 1}, {1, 30}}),
        discrete(V4L2_PIX_FMT_YUYV, 640, 360, {{1, 1}, {2, 25}, {1, 25}, {1, 15}}),
        discrete(V4L2_PIX_FMT_YUYV, 1280, 720, {{1, 10}}),
        {V4L2_PIX_FMT_MJPEG, {320, 1280, 320, 240, 720, 240}, {{1, 30}}},
    });
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0].fourcc, V4L2_PIX_FMT_YUYV);
    ASSERT_EQ(formats[0].sizes.size(), 3u);
    EXPECT_EQ(formats[1].fourcc, V4L2_PIX_FMT_MJPEG);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mjpegSizes;
    for (const auto& size : formats[1].sizes)
        mjpegSizes.emplace_back(size.width, size.height);
    // 320x240 and 640x480 fit the steps; 1280x720 is the largest.
    EXPECT_EQ(mjpegSizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                              {320, 240}, {640, 480}, {1280, 720}}));

    struct Case {
        std::uint32_t width, height;
        VideoFormat expected;
    };
    const Case cases[] = {
        {352, 288, {V4L2_PIX_FMT_YUYV, 640, 360, {1, 25}}},    // covering; 25 fps beats 12.5
        {320, 180, {V4L2_PIX_FMT_YUYV, 320, 180, {1, 30}}},    // exact fit
        {4000, 3000, {V4L2_PIX_FMT_YUYV, 1280, 720, {1, 10}}}, // nothing covers: the largest
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture::ChooseMode(formats[0], c.width, c.height), c.expected)
            << c.width << "x" << c.height;
    PixelFormatChoice rateless{V4L2_PIX_FMT_GREY, "", {{640, 480, {}}}};
    EXPECT_EQ(capture::ChooseMode(rateless, 352, 288),
              (VideoFormat{V4L2_PIX_FMT_GREY, 640, 480, {0, 0}}));
}

// Catches a camera that offers no rate (libcamera's nodes) listed with no rate at all, which
// leaves the dialog's rate list empty, and that rate taken for a known one at Connect.
TEST(PipeWireFormatsTest, RatelessOffersListTheCamerasOwnRate) {
    const auto formats = capture::MergeFormatOffers({
        discrete(V4L2_PIX_FMT_BGR24, 640, 480, {}),
        discrete(V4L2_PIX_FMT_BGR24, 160, 120, {}),
        discrete(V4L2_PIX_FMT_RGB24, 640, 480, {}),
    });
    ASSERT_EQ(formats.size(), 2u);
    for (const auto& format : formats) {
        for (const auto& size : format.sizes)
            EXPECT_EQ(size.intervals, (std::vector<FrameInterval>{{0, 0}}))
                << size.width << "x" << size.height;
    }
    EXPECT_EQ(capture::ChooseConnectMode(formats, 352, 288),
              (VideoFormat{V4L2_PIX_FMT_RGB24, 640, 480, {0, 0}}));
}

// Catches a buffer shorter than its frame shown half-written, a chunk pointing outside its
// buffer read past the mapping, a row stride not counted, and a corrupted chunk shown.
TEST(PipeWireFormatsTest, ChunkMustHoldTheWholeFrame) {
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_YUYV, 640, 480, 0), 614400u);
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_YUYV, 640, 480, 1536),
              737024u); // 479 strides and one row of 1280
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_RGB24, 640, 360, 0), 691200u);
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_NV12, 640, 480, 0), 460800u);
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_YUV422P, 640, 480, 0), 614400u);
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_XBGR32, 2, 2, 0), 16u);
    EXPECT_EQ(capture::FrameBytes(V4L2_PIX_FMT_MJPEG, 640, 480, 0), 1u);
    EXPECT_FALSE(capture::FrameBytes(V4L2_PIX_FMT_H264, 640, 480, 0).has_value());
    EXPECT_FALSE(capture::FrameBytes(V4L2_PIX_FMT_YUYV, 0, 480, 0).has_value());

    struct Case {
        ChunkView chunk;
        std::size_t needed;
        bool holds;
    };
    const Case cases[] = {
        {{0, 614400, 614400, false}, 614400, true},
        {{0, 614399, 614400, false}, 614400, false},    // one byte short: unfinished
        {{0, 0, 614400, false}, 614400, false},         // empty chunk
        {{4096, 614400, 618496, false}, 614400, true},  // data after a header
        {{4096, 614400, 614400, false}, 614400, false}, // reaches past the mapping
        {{700000, 10, 614400, false}, 1, false},        // offset outside the buffer
        {{0, 614400, 614400, true}, 614400, false},     // flagged corrupted
        {{0, 5000, 614400, false}, 1, true},            // a compressed frame
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture::ChunkHoldsFrame(c.chunk, c.needed), c.holds)
            << "offset " << c.chunk.offset << " size " << c.chunk.size << " of " << c.chunk.maxSize;
}

} // namespace
