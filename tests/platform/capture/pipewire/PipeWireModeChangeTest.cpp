// The PipeWire driver's mode change with no daemon: renegotiated in place, relinked where that
// fails, the previous mode back on a refusal, against a session made of test code.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireModeChange.h"
#include "tests/platform/capture/pipewire/FakePipeWire.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <optional>

namespace {

using capture::PipeWireCameraLink;
using capture::PipeWireModeChange;
using capture::VideoFormat;
using capture::testing::FakeDaemon;
using capture::testing::FakeStream;
using capture::testing::kCameraNode;
using capture::testing::kOtherProgramNode;
using capture::testing::LinkGlobal;

const VideoFormat kSmall{V4L2_PIX_FMT_YUYV, 16, 8, {1, 30}};
const VideoFormat kLarge{V4L2_PIX_FMT_YUYV, 32, 16, {1, 15}};
const VideoFormat kOther{V4L2_PIX_FMT_YUYV, 8, 4, {1, 30}};

// How the camera behaves.
struct Camera {
    std::optional<VideoFormat> heldIn; // a new link during the change is given this mode
    int heldForLinks = 1000;           // for this many new links
    bool othersStream = false;         // another program is linked and keeps it running
    bool refusesRenegotiation = false; // the node fails a stream given a new format
    bool silentAfterRenegotiation = false;
    std::int64_t idleAfterMs = 0;  // how long it keeps running after our stream stops
    std::int64_t removedAtMs = -1; // it leaves the registry then (from the change's start)
    bool relinkOnly = false;       // a libcamera camera: the driver never renegotiates it
};

// The session around the change, turned as the driver's loop is: on every turn the daemon
// answers what was sent, the session manager lists a new stream's link, the camera negotiates a
// new link or a renegotiation, runs while a stream is active on it and sends a frame of the
// mode it runs in; then the link and the change take their step.
struct Session final : PipeWireCameraLink::Listener {
    explicit Session(const Camera& how) : how(how) {
        if (how.othersStream)
            daemon.registry[900] = LinkGlobal(kCameraNode, kOtherProgramNode);
        if (how.relinkOnly)
            change.relinkOnly();
    }

    Camera how;
    FakeDaemon daemon;
    FakeStream stream;
    capture::PipeWireCameraState camera;
    std::int64_t now = 0;
    PipeWireCameraLink link{stream, daemon, camera, kCameraNode, *this};
    PipeWireModeChange change{link, daemon, camera, "42", [this] { return now; }};
    int seenConnects = 0;
    int seenUpdates = 0;
    int heldLinks = 0;
    bool renegotiated = false;
    std::int64_t stoppedAt = -1;
    std::int64_t changeFrom = -1;

    void linkFramesCame() override {
        change.frameCame();
        if (!change.busy())
            link.endFirstRun();
    }
    void linkStreamFailed(const char*) override {}

    void turn() {
        now += 10;
        daemon.answer();
        if (how.removedAtMs >= 0 && changeFrom >= 0 && now - changeFrom >= how.removedAtMs)
            camera.removed = true;
        negotiateNewLink();
        renegotiate();
        runCamera();
        link.advance();
        change.step();
    }
    void negotiateNewLink() {
        if (stream.connects == seenConnects || !stream.connected())
            return;
        seenConnects = stream.connects;
        renegotiated = false;
        daemon.registry[stream.nodeId() + 1000] = LinkGlobal(kCameraNode, stream.nodeId());
        const bool held = how.heldIn && changeFrom >= 0 && heldLinks++ < how.heldForLinks;
        stream.negotiate(held ? *how.heldIn : stream.asked);
    }
    void renegotiate() {
        if (stream.updates == seenUpdates)
            return;
        seenUpdates = stream.updates;
        if (how.refusesRenegotiation) {
            stream.fail("the node refused the format");
            return;
        }
        renegotiated = true;
        stream.negotiate(stream.asked);
    }
    void runCamera() {
        const bool ours = stream.connected() && stream.active;
        if (!ours && stoppedAt < 0)
            stoppedAt = now;
        if (ours)
            stoppedAt = -1;
        const bool running = ours || how.othersStream || now - stoppedAt < how.idleAfterMs;
        camera.state = running ? PW_NODE_STATE_RUNNING : PW_NODE_STATE_IDLE;
        if (ours && !(renegotiated && how.silentAfterRenegotiation))
            stream.deliver();
    }
    // Connect: linked in mode, its first run over.
    void connectIn(const VideoFormat& mode) {
        ASSERT_EQ(link.start(mode), 0);
        for (int i = 0; i < 100 && (!link.linked() || link.firstRun()); ++i)
            turn();
        ASSERT_TRUE(link.linked());
        ASSERT_FALSE(link.firstRun());
        ASSERT_FALSE(stream.active);
    }
    // Changes to mode and turns until the change ended (at most a minute); its duration.
    std::int64_t changeTo(const VideoFormat& mode) {
        if (changeFrom < 0)
            changeFrom = now;
        change.begin(mode);
        while (change.busy() && now - changeFrom < 60000)
            turn();
        return now - changeFrom;
    }
};

struct ChangeCase {
    const char* name;
    Camera camera;
    int result;
    VideoFormat format; // negotiated after the change
    int links;          // streams made, Connect's included
    int renegotiations;
    std::int64_t atLeastMs;
    bool lost = false;
};

// Catches a change that relinks where a renegotiation does (slow, and the camera's other
// programs see it vanish), one that renegotiates under another program's stream (that program
// gets frames of a mode it did not ask for), one that does not wait for the camera to go idle
// (it comes back silent in the old mode), a renegotiation taken as applied without a frame of
// the new mode, a refusal that is not undone or not retried while the camera lets go of its old
// mode, a camera that can take no mode at all, or went away, left as if connected, and a
// libcamera camera renegotiated (its source then fails every link until it is suspended).
TEST(PipeWireModeChangeTest, RenegotiatedRelinkedOrUndone) {
    Camera slowToIdle;
    slowToIdle.idleAfterMs = 5000;
    Camera silent;
    silent.silentAfterRenegotiation = true;
    Camera refusing;
    refusing.refusesRenegotiation = true;
    Camera shared;
    shared.othersStream = true;
    shared.heldIn = kSmall;
    Camera lettingGo = refusing;
    lettingGo.heldIn = kSmall;
    lettingGo.heldForLinks = 2;
    Camera heldForGood = refusing;
    heldForGood.heldIn = kSmall;
    Camera stuck = refusing;
    stuck.heldIn = kOther;
    Camera unplugged = slowToIdle;
    unplugged.removedAtMs = 300;
    Camera libcamera = refusing;
    libcamera.relinkOnly = true;

    const ChangeCase cases[] = {
        {"renegotiated in place", {}, 0, kLarge, 1, 1, 0},
        {"a camera slow to go idle: renegotiated at the bound", slowToIdle, 0, kLarge, 1, 1, 1000},
        {"no frame in the new mode: relinked", silent, 0, kLarge, 2, 1, 1500},
        {"the node refuses the new format: relinked", refusing, 0, kLarge, 2, 1, 0},
        {"another program streams it: relinked, refused, back", shared, -EINVAL, kSmall, 3, 0, 0},
        {"the camera lets go of its old mode late: tried again", lettingGo, 0, kLarge, 4, 1, 500},
        {"held in its old mode: back", heldForGood, -EINVAL, kSmall, 7, 1, 1000},
        {"no mode comes back: lost", stuck, -ENODEV, kOther, 11, 1, 2000, true},
        {"the camera went away", unplugged, -ENODEV, kSmall, 1, 0, 300, true},
        {"a libcamera camera: relinked at once, never renegotiated", libcamera, 0, kLarge, 2, 0, 0},
    };
    for (const ChangeCase& c : cases) {
        Session s(c.camera);
        ASSERT_NO_FATAL_FAILURE(s.connectIn(kSmall)) << c.name;
        const std::int64_t took = s.changeTo(kLarge);
        EXPECT_FALSE(s.change.busy()) << c.name;
        EXPECT_EQ(s.change.result(), c.result) << c.name;
        EXPECT_EQ(s.link.format(), c.format) << c.name;
        EXPECT_EQ(s.stream.connects, c.links) << c.name;
        EXPECT_EQ(s.stream.updates, c.renegotiations) << c.name;
        EXPECT_GE(took, c.atLeastMs) << c.name;
        EXPECT_LT(took, 30000) << c.name;
        const bool lost = s.change.lostCamera() || s.camera.removed;
        EXPECT_EQ(lost, c.lost) << c.name;
        if (c.result == 0) {
            EXPECT_TRUE(s.link.linked()) << c.name;
        }
    }
}

// Catches a second change, begun while the first waits for a frame of its mode, that takes
// the first change's half-applied mode for the one to go back to: a refusal must bring back
// the mode from before both.
TEST(PipeWireModeChangeTest, ChangeDuringAChangeGoesBackToTheModeBeforeBoth) {
    Camera camera;
    camera.silentAfterRenegotiation = true;
    camera.heldIn = kSmall;
    Session s(camera);
    ASSERT_NO_FATAL_FAILURE(s.connectIn(kSmall));
    s.changeFrom = s.now;
    s.change.begin(kOther);
    for (int i = 0; i < 20; ++i)
        s.turn();
    ASSERT_TRUE(s.change.busy());
    ASSERT_EQ(s.link.format(), kOther) << "the first change has not renegotiated yet";
    s.changeTo(kLarge);
    EXPECT_EQ(s.change.target(), kSmall);
    EXPECT_EQ(s.change.result(), -EINVAL);
    EXPECT_EQ(s.link.format(), kSmall);
    EXPECT_TRUE(s.link.linked());
}

} // namespace
