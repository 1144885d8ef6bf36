// Tests of the remembered settings against the kernel's vivid driver in the vivid machine
// (run_vivid.sh): vivid's own class of controls, which the dialog does not show, and its gain,
// which auto gain governs. Skipped elsewhere.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "tests/common/CapturePanelTest.h"

#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <optional>
#include <string>

namespace {

using capture::CameraControl;
using capture::FormatDialog;

// vivid's own controls: a button that unplugs the camera, and one that makes the next
// STREAMON fail.
constexpr std::uint32_t kVividDisconnect = 0x00f0f041;
constexpr std::uint32_t kVividStreamOnError = 0x00f0f045;

// Warnings of the program's categories while it lives.
struct Warnings {
    Warnings() {
        lines().clear();
        previous = qInstallMessageHandler(handler);
    }
    ~Warnings() { qInstallMessageHandler(previous); }
    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg)
            lines() << text;
    }
    QtMessageHandler previous = nullptr;
};

class VividSettingsTest : public CapturePanelTest {
protected:
    void SetUp() override {
        if (const char* forced = std::getenv("WEBCAM_DEMO_CAPTURE"))
            previousBackend = forced;
        ::setenv("WEBCAM_DEMO_CAPTURE", "v4l2", 1);
        const auto cameras = capture::ListDriverCameras();
        if (cameras.empty() || cameras[0].id.find("|vivid") == std::string::npos)
            GTEST_SKIP() << "no vivid camera (run this binary inside the vivid machine)";
        id = cameras[0].id;
        openPanel();
    }
    void TearDown() override {
        CapturePanelTest::TearDown();
        if (previousBackend)
            ::setenv("WEBCAM_DEMO_CAPTURE", previousBackend->c_str(), 1);
        else
            ::unsetenv("WEBCAM_DEMO_CAPTURE");
    }
    LRESULT withDialog(const std::function<void(FormatDialog&)>& check) {
        capture::SetFormatDialogHook([&](FormatDialog& dialog) {
            check(dialog);
            dialog.accept();
        });
        const LRESULT result = send(WM_CAP_DLG_VIDEOFORMAT);
        capture::SetFormatDialogHook({});
        return result;
    }
    static const CameraControl* find(const std::vector<CameraControl>& all, std::uint32_t id) {
        const auto it = std::find_if(all.begin(), all.end(),
                                     [id](const CameraControl& c) { return c.id == id; });
        return it == all.end() ? nullptr : &*it;
    }
    std::string id;
    std::optional<std::string> previousBackend;
};

// Catches remembered controls applied blind: vivid's disconnect button in the file would
// unplug the camera at every Connect, its STREAMON error would fail the preview; and such
// entries surviving the next OK, so that the user can never clear them.
TEST_F(VividSettingsTest, ControlsTheDialogDoesNotShowAreNotAppliedAndAreForgotten) {
    capture::CameraSettings hand;
    hand.cameras[id].controls = {
        {kVividDisconnect, 1}, {kVividStreamOnError, 1}, {V4L2_CID_BRIGHTNESS, 200}};
    ASSERT_TRUE(hand.save());
    {
        Warnings log;
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
        EXPECT_EQ(log.lines().filter("skipped").size(), 2) << log.lines().join('\n').toStdString();
    }
    ASSERT_EQ(send(WM_CAP_SET_PREVIEWRATE, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, 1), TRUE);
    EXPECT_TRUE(waitForFrames(3)) << "no preview after Connect";
    EXPECT_EQ(withDialog([&](FormatDialog& dialog) {
                  const CameraControl* brightness = find(dialog.controls(), V4L2_CID_BRIGHTNESS);
                  ASSERT_NE(brightness, nullptr);
                  EXPECT_EQ(brightness->value, 200);
              }),
              TRUE);
    EXPECT_TRUE(window->isConnected());
    EXPECT_EQ(capture::CameraSettings::load().cameras.at(id).controls,
              (std::map<std::uint32_t, std::int64_t>{{V4L2_CID_BRIGHTNESS, 200}}));
}

// Catches Defaults writing the gain while auto gain is on (inactive and volatile: the value
// read back is the automatic one), and an OK that then remembers it as the user's choice, set
// again at every Connect.
TEST_F(VividSettingsTest, DefaultsAndOkLeaveTheAutomaticGainAlone) {
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT), TRUE);
    EXPECT_EQ(withDialog([&](FormatDialog& dialog) {
                  const CameraControl* gain = find(dialog.controls(), V4L2_CID_GAIN);
                  ASSERT_NE(gain, nullptr);
                  EXPECT_TRUE(gain->inactive);
                  EXPECT_TRUE(gain->isVolatile);
                  ASSERT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 60));
                  dialog.findChild<QPushButton*>("controlDefaults")->click();
                  const CameraControl* brightness = find(dialog.controls(), V4L2_CID_BRIGHTNESS);
                  ASSERT_NE(brightness, nullptr);
                  EXPECT_EQ(brightness->value, brightness->defaultValue);
              }),
              TRUE);
    const auto settings = capture::CameraSettings::load();
    ASSERT_EQ(settings.cameras.count(id), 1u);
    EXPECT_EQ(settings.cameras.at(id).controls, (std::map<std::uint32_t, std::int64_t>{}));
}

} // namespace
