// The PipeWire driver's link machine with no daemon: our stream made in a mode, negotiated,
// checked against the registry, run for the camera's first run and a preview, and dropped.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireCameraLink.h"
#include "tests/platform/capture/pipewire/FakePipeWire.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string>
#include <vector>

namespace {

using capture::PipeWireCameraLink;
using capture::VideoFormat;
using capture::testing::FakeDaemon;
using capture::testing::FakeStream;
using capture::testing::kCameraNode;
using capture::testing::LinkGlobal;
using State = PipeWireCameraLink::State;

const VideoFormat kSmall{V4L2_PIX_FMT_YUYV, 16, 8, {1, 30}};
const VideoFormat kLarge{V4L2_PIX_FMT_YUYV, 32, 16, {1, 15}};

struct LinkFixture final : PipeWireCameraLink::Listener {
    FakeDaemon daemon;
    FakeStream stream;
    capture::PipeWireCameraState camera;
    PipeWireCameraLink link{stream, daemon, camera, kCameraNode, *this};
    int framesCame = 0;
    std::vector<std::string> failures;

    void linkFramesCame() override { ++framesCame; }
    void linkStreamFailed(const char* error) override { failures.emplace_back(error); }
    // The session manager links node from into our stream.
    void linkedFrom(std::uint32_t from) {
        daemon.registry[stream.nodeId() + 1000] = LinkGlobal(from, stream.nodeId());
    }
    // Started in mode, negotiated in it, listed as the camera's and checked.
    void linkIn(const VideoFormat& mode) {
        ASSERT_EQ(link.start(mode), 0);
        stream.negotiate(mode);
        linkedFrom(kCameraNode);
        daemon.answer();
        link.advance();
        ASSERT_EQ(link.state(), State::Linked);
    }
};

enum class Given { AskedMode, OtherMode, Unreadable, StreamError };
struct LinkCase {
    const char* name;
    VideoFormat asked;
    Given given;
    std::uint32_t linkedFrom; // 0: no link listed
    State state;
    int error;
};

// Catches a link taken as the camera's before the registry has listed it (a stream whose target
// vanished is linked to the default camera), a link to another camera or none accepted, a new
// link given the camera's old mode accepted as the new one, a rate left open refused for the
// rate the camera gives, and a failed stream or unreadable format left negotiating forever.
TEST(PipeWireCameraLinkTest, LinkedOnlyInTheModeAndToTheCamera) {
    const VideoFormat openRate{V4L2_PIX_FMT_YUYV, 16, 8, {}};
    const LinkCase cases[] = {
        {"the mode, from the camera", kSmall, Given::AskedMode, kCameraNode, State::Linked, 0},
        {"a rate left open", openRate, Given::AskedMode, kCameraNode, State::Linked, 0},
        {"the mode, from another camera", kSmall, Given::AskedMode, 41, State::Failed, -ENODEV},
        {"the mode, no link listed", kSmall, Given::AskedMode, 0, State::Failed, -ENODEV},
        {"the camera's old mode", kSmall, Given::OtherMode, kCameraNode, State::Failed, -EBUSY},
        {"a format it cannot read", kSmall, Given::Unreadable, kCameraNode, State::Failed, -EINVAL},
        {"the stream failed", kSmall, Given::StreamError, kCameraNode, State::Failed, -EINVAL},
    };
    for (const LinkCase& c : cases) {
        LinkFixture f;
        ASSERT_EQ(f.link.start(c.asked), 0) << c.name;
        EXPECT_EQ(f.link.state(), State::Negotiating) << c.name;
        EXPECT_TRUE(f.stream.active) << c.name << ": a link is negotiated only while active";
        switch (c.given) {
        case Given::AskedMode:
            f.stream.negotiate(c.asked.interval.known() ? c.asked : kSmall);
            break;
        case Given::OtherMode:
            f.stream.negotiate(kLarge);
            break;
        case Given::Unreadable:
            f.stream.negotiateUnreadable();
            break;
        case Given::StreamError:
            f.stream.fail("refused");
            break;
        }
        if (c.linkedFrom)
            f.linkedFrom(c.linkedFrom);
        f.link.advance();
        if (c.given == Given::AskedMode) {
            EXPECT_EQ(f.link.state(), State::Checking) << c.name << ": before the daemon answered";
        }
        f.daemon.answer();
        f.link.advance();
        EXPECT_EQ(f.link.state(), c.state) << c.name;
        if (c.state == State::Failed) {
            EXPECT_EQ(f.link.error(), c.error) << c.name;
        }
        EXPECT_EQ(f.failures.size(), c.given == Given::StreamError ? 1u : 0u) << c.name;
    }
}

// Catches a renegotiated link checked as a new one (it is listed already; a second check would
// wait on the registry for nothing), or failed for the old format the node passes through
// before it takes the new one.
TEST(PipeWireCameraLinkTest, RenegotiationIsCheckedByItsModeOnly) {
    LinkFixture f;
    ASSERT_NO_FATAL_FAILURE(f.linkIn(kSmall));
    const int syncs = f.daemon.sent();
    ASSERT_EQ(f.link.renegotiate(kLarge), 0);
    EXPECT_EQ(f.stream.updates, 1);
    EXPECT_EQ(f.stream.asked, kLarge);
    EXPECT_EQ(f.link.state(), State::Negotiating);
    f.stream.negotiate(kSmall);
    f.link.advance();
    EXPECT_EQ(f.link.state(), State::Negotiating) << "failed for the old format on its way";
    f.stream.negotiate(kLarge);
    f.link.advance();
    EXPECT_EQ(f.link.state(), State::Linked);
    EXPECT_EQ(f.link.format(), kLarge);
    EXPECT_EQ(f.daemon.sent(), syncs) << "checked in the registry again";
    EXPECT_EQ(f.stream.connects, 1);
}

struct FirstRunCase {
    const char* name;
    bool previewFirst;
    bool activeAfter;
};

// Catches a camera left streaming for nobody after its first run (the stream must go inactive
// with its first frame when no preview wants frames), a preview stopped by the end of the
// first run, and a first frame kept held after it: a stale frame for the next preview.
TEST(PipeWireCameraLinkTest, FirstRunEndsWithTheFirstFrame) {
    const FirstRunCase cases[] = {
        {"no preview", false, false},
        {"a preview started during the first run", true, true},
    };
    for (const FirstRunCase& c : cases) {
        LinkFixture f;
        ASSERT_NO_FATAL_FAILURE(f.linkIn(kSmall));
        EXPECT_TRUE(f.link.firstRun()) << c.name;
        if (c.previewFirst) {
            ASSERT_EQ(f.link.activate(), 0) << c.name;
        }
        ASSERT_TRUE(f.stream.deliver()) << c.name;
        EXPECT_EQ(f.framesCame, 1) << c.name;
        f.link.endFirstRun();
        EXPECT_FALSE(f.link.firstRun()) << c.name;
        EXPECT_EQ(f.stream.active, c.activeAfter) << c.name;
        EXPECT_EQ(f.stream.out(), c.activeAfter ? 1u : 0u) << c.name;
    }
}

// Catches a preview started while a mode change holds the camera idle waking it in the old
// mode (the change then waits for nothing, and a new link is given that mode), and a
// renegotiation that leaves the stream paused.
TEST(PipeWireCameraLinkTest, PausedStreamStaysInactiveUntilRenegotiated) {
    LinkFixture f;
    ASSERT_NO_FATAL_FAILURE(f.linkIn(kSmall));
    f.link.pause();
    EXPECT_FALSE(f.stream.active);
    ASSERT_EQ(f.link.activate(), 0);
    EXPECT_TRUE(f.link.active());
    EXPECT_FALSE(f.stream.active) << "woken while paused";
    ASSERT_EQ(f.link.renegotiate(kLarge), 0);
    EXPECT_TRUE(f.stream.active);
    f.link.deactivate();
    EXPECT_TRUE(f.stream.active) << "the first run in the new mode was cut short";
}

// Catches a stream destroyed while its buffer is held (the fake fails then, as pw_stream frees
// a buffer it still lent out), a dropped link still taken as linked, and a failed connect that
// leaves the link negotiating.
TEST(PipeWireCameraLinkTest, DropGivesTheBufferBackFirst) {
    LinkFixture f;
    ASSERT_NO_FATAL_FAILURE(f.linkIn(kSmall));
    ASSERT_EQ(f.link.activate(), 0);
    ASSERT_TRUE(f.stream.deliver());
    ASSERT_EQ(f.stream.out(), 1u);
    f.link.drop();
    EXPECT_FALSE(f.stream.connected());
    EXPECT_EQ(f.link.state(), State::Failed);
    EXPECT_EQ(f.link.error(), -ENODEV);
    EXPECT_EQ(f.link.outstanding(), 0);
    f.stream.connectError = -ENOMEM;
    EXPECT_EQ(f.link.start(kLarge), -ENOMEM);
    EXPECT_EQ(f.link.state(), State::Failed);
    EXPECT_FALSE(f.link.hasStream());
}

} // namespace
