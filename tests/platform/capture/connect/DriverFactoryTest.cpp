// Tests of the driver factory: which backend gives the drivers, and driver N of that backend.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/frames/FrameConverter.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using capture::CameraBackend;
using capture::CameraInfo;
using capture::CaptureDriver;

struct ChoiceCase {
    const char* name;
    std::vector<std::string_view> names;
    std::string_view forced;
    std::vector<bool> hasCameras;
    std::optional<std::size_t> expected;
    std::vector<std::size_t> asked; // backends whose cameras the rule had to list
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class ChooseBackendTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseBackendTest, Rule) {
    const ChoiceCase& c = GetParam();
    std::vector<std::size_t> asked;
    const auto chosen = capture::ChooseBackend(c.names, c.forced, [&](std::size_t i) {
        asked.push_back(i);
        return c.hasCameras.at(i);
    });
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(asked, c.asked);
}

const std::vector<std::string_view> kBoth = {"pipewire", "v4l2"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseBackendTest,
    ::testing::Values(
        // Catches a later backend preferred, or the later ones asked once one has cameras.
        ChoiceCase{"FirstWithCamerasWins", kBoth, "", {true, true}, 0, {0}},
        // Catches a backend that lists no camera chosen for its priority alone.
        ChoiceCase{"EmptyFirstFallsToNext", kBoth, "", {false, true}, 1, {0, 1}},
        // Catches "no camera anywhere" giving no backend instead of V4L2.
        ChoiceCase{"NoCamerasAnywhereGivesV4l2", kBoth, "", {false, false}, 1, {0, 1}},
        ChoiceCase{"V4l2FallbackFoundByName", {"v4l2", "pipewire"}, "", {false, false}, 0, {0, 1}},
        // Catches the variable ignored, or a forced choice that still asks (and waits on)
        // the other backends.
        ChoiceCase{"ForcedV4l2", kBoth, "v4l2", {true, true}, 1, {}},
        ChoiceCase{"ForcedPipeWireEvenWithoutCameras", kBoth, "pipewire", {false, true}, 0, {}},
        // Catches a forced backend that is not built in falling back silently to another.
        ChoiceCase{"ForcedButNotBuiltIn", {"v4l2"}, "pipewire", {true}, std::nullopt, {}},
        // Catches any value read as forcing something: an unknown one leaves the rule alone.
        ChoiceCase{"UnknownValueIgnored", kBoth, "gstreamer", {false, true}, 1, {0, 1}},
        ChoiceCase{"NoBackendsAtAll", {}, "", {}, std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that does nothing: only its identity matters here.
class NullDriver final : public CaptureDriver {
public:
    explicit NullDriver(std::string key) : key(std::move(key)) {}
    int pollFd() const override { return -1; }
    int startStreaming() override { return -EINVAL; }
    void stopStreaming() override {}
    bool isStreaming() const override { return false; }
    int readLatestFrame(const FrameSink&) override { return -EAGAIN; }
    std::unique_ptr<capture::FrameConverter> makeConverter() override { return nullptr; }
    int enumerateFormats(std::vector<capture::PixelFormatChoice>&) override { return 0; }
    capture::VideoFormat currentFormat() const override { return {}; }
    int setFormat(const capture::VideoFormat&) override { return 0; }
    std::string key;
};

struct BackendLog {
    int listed = 0;
};

class ListedBackend final : public CameraBackend {
public:
    ListedBackend(const char* name, std::vector<std::string> keys, BackendLog& log,
                  int openError = 0)
        : name_(name), keys_(std::move(keys)), log_(log), openError_(openError) {}
    const char* name() const override { return name_; }
    bool stalled() const override { return stalled_; }
    bool stalled_ = false; // listed nothing because its daemon did not answer
    std::vector<CameraInfo> cameras() override {
        ++log_.listed;
        std::vector<CameraInfo> found;
        for (const auto& key : keys_)
            found.push_back({key, key, key});
        return found;
    }
    std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int, int, int* error) override {
        if (openError_) {
            *error = openError_;
            return nullptr;
        }
        *error = 0;
        return std::make_unique<NullDriver>(camera.key);
    }

private:
    const char* name_;
    std::vector<std::string> keys_;
    BackendLog& log_;
    int openError_;
};

std::vector<std::unique_ptr<CameraBackend>> backends(BackendLog& pipewire, BackendLog& v4l2,
                                                     std::vector<std::string> pipewireKeys,
                                                     int v4l2OpenError = 0) {
    std::vector<std::unique_ptr<CameraBackend>> list;
    list.push_back(std::make_unique<ListedBackend>("pipewire", std::move(pipewireKeys), pipewire));
    list.push_back(std::make_unique<ListedBackend>(
        "v4l2", std::vector<std::string>{"/dev/video0", "/dev/video2"}, v4l2, v4l2OpenError));
    return list;
}

std::string keyOf(const std::unique_ptr<CaptureDriver>& driver) {
    return driver ? static_cast<const NullDriver&>(*driver).key : "(none)";
}

// Catches driver N taken from the wrong backend or the wrong position in its list, a backend
// listed twice in one Connect, and an index past the end opening anything.
TEST(OpenDriver, DriverNIsTheNthCameraOfTheChosenBackend) {
    BackendLog pw, v4l2;
    int error = 1;
    auto driver = capture::OpenDriver(backends(pw, v4l2, {"41", "57"}), "", 1, 352, 288, &error);
    EXPECT_EQ(keyOf(driver), "57");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(pw.listed, 1);
    EXPECT_EQ(v4l2.listed, 0);

    driver = capture::OpenDriver(backends(pw, v4l2, {}), "", 1, 352, 288, &error);
    EXPECT_EQ(keyOf(driver), "/dev/video2");
    EXPECT_EQ(pw.listed, 2);
    EXPECT_EQ(v4l2.listed, 1);

    driver = capture::OpenDriver(backends(pw, v4l2, {"41"}), "", 1, 352, 288, &error);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error, -ENODEV);
    driver = capture::OpenDriver(backends(pw, v4l2, {"41"}), "", -1, 352, 288, &error);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error, -ENODEV);
}

// Catches a backend's own failure (a busy camera) replaced by another error or by a fallback
// to the other backend.
TEST(OpenDriver, OpenErrorOfTheChosenBackendIsReported) {
    BackendLog pw, v4l2;
    int error = 0;
    auto driver =
        capture::OpenDriver(backends(pw, v4l2, {"41"}, -EBUSY), "v4l2", 0, 352, 288, &error);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(error, -EBUSY);
    EXPECT_EQ(pw.listed, 0);
}

struct StallCase {
    const char* name;
    std::string_view forced;
    std::string expected; // the key opened, or "(none)"
    int error;
    int v4l2Listed;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StalledBackendTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledBackendTest, Connect) {
    const StallCase& c = GetParam();
    BackendLog pw, v4l2;
    auto list = backends(pw, v4l2, {});
    static_cast<ListedBackend&>(*list[0]).stalled_ = true;
    int error = 1;
    auto driver = capture::OpenDriver(std::move(list), c.forced, 0, 352, 288, &error);
    EXPECT_EQ(keyOf(driver), c.expected);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(v4l2.listed, c.v4l2Listed);
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledBackendTest,
                         ::testing::Values(
                             // Catches a daemon that does not answer taken for "no PipeWire": the
                             // program would open /dev/video0 behind PipeWire's back and hold it.
                             StallCase{"StalledDaemonFailsConnect", "", "(none)", -ETIMEDOUT, 0},
                             StallCase{"StalledDaemonForcedFailsConnect", "pipewire", "(none)",
                                       -ETIMEDOUT, 0},
                             // Catches the stall blocking a user who forced V4L2.
                             StallCase{"ForcedV4l2IsNotAsked", "v4l2", "/dev/video0", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the camera last chosen not made driver 0, or a chosen camera that is gone blocking
// the first camera.
TEST(OpenDriver, TheCameraLastChosenIsDriverZeroWhilePresent) {
    BackendLog pw, v4l2;
    int error = 1;
    auto driver =
        capture::OpenDriver(backends(pw, v4l2, {"41", "57", "63"}), "", 0, 352, 288, &error, "57");
    EXPECT_EQ(keyOf(driver), "57");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->camera().id, "57");
    driver =
        capture::OpenDriver(backends(pw, v4l2, {"41", "57", "63"}), "", 1, 352, 288, &error, "57");
    EXPECT_EQ(keyOf(driver), "41");
    driver = capture::OpenDriver(backends(pw, v4l2, {"41", "63"}), "", 0, 352, 288, &error, "57");
    EXPECT_EQ(keyOf(driver), "41");
}

// Catches the camera last chosen swapped with the first instead of moved before the others:
// with three cameras and the third chosen, the other two keep their order behind it.
TEST(ListDrivers, TheOthersKeepTheirOrderBehindTheCameraLastChosen) {
    BackendLog pw, v4l2;
    for (const auto& [preferred, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"C", {"C", "A", "B"}}, {"B", {"B", "A", "C"}}, {"A", {"A", "B", "C"}}}) {
        const auto drivers =
            capture::ListDrivers(backends(pw, v4l2, {"A", "B", "C"}), "", preferred);
        std::vector<std::string> ids;
        for (const CameraInfo& camera : drivers.cameras)
            ids.push_back(camera.id);
        EXPECT_EQ(ids, expected) << "last chosen " << preferred;
    }
}

// Catches a scoped factory that leaks into later tests or does not take effect.
TEST(ScopedDriverFactory, RestoresThePreviousFactory) {
    const auto opened = [](const char* key) {
        return [key](int, int, int, int* error) -> std::unique_ptr<CaptureDriver> {
            *error = 0;
            return std::make_unique<NullDriver>(key);
        };
    };
    capture::ScopedDriverFactory outer(opened("outer"));
    {
        capture::ScopedDriverFactory inner(opened("inner"));
        int error = 0;
        EXPECT_EQ(keyOf(capture::CurrentDriverFactory()(0, 1, 1, &error)), "inner");
    }
    int error = 0;
    EXPECT_EQ(keyOf(capture::CurrentDriverFactory()(0, 1, 1, &error)), "outer");
}

} // namespace
