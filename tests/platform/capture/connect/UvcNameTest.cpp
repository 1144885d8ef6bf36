// Tests of the remembered settings on the USB camera of the vivid machine under a product name
// that uvcvideo cuts inside a UTF-8 character (run_uvc.sh with UVC_PRODUCT), on the path
// WEBCAM_DEMO_CAPTURE names. Skipped elsewhere.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "tests/common/CapturePanelTest.h"

#include <QComboBox>
#include <QUtf8StringView>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <string>
#include <vector>

namespace {

using capture::FormatDialog;
using capture::FrameInterval;
using capture::VideoFormat;

class UvcNameTest : public CapturePanelTest {
protected:
    void SetUp() override {
        if (!std::getenv("UVC_NODE"))
            GTEST_SKIP() << "no USB camera (run through run_uvc.sh inside the vivid machine)";
        openPanel();
    }
    bool connect() {
        return waitFor([&] { return send(WM_CAP_DRIVER_CONNECT) == TRUE; }, 20000);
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
};

double Fps(const FrameInterval& interval) {
    return static_cast<double>(interval.denominator) / interval.numerator;
}

// Catches the camera's id passed through a string that replaces its cut character: the dialog
// then takes the camera in use for another, greys its pages, and its OK disconnects ("camera
// ... is gone") and remembers nothing, so the next Connect is back at the rule's mode. Catches
// too a rate list in the driver's order instead of fastest first.
TEST_F(UvcNameTest, TheCameraIsChosenAndRememberedByItsExactId) {
    ASSERT_TRUE(connect());
    const auto listed = capture::ListDriverCameras();
    ASSERT_EQ(listed.size(), 1u);
    const std::string id = listed[0].id;
    ASSERT_FALSE(QUtf8StringView(id).isValidUtf8()) << "the card name is valid UTF-8: " << id;

    const VideoFormat tenFps{V4L2_PIX_FMT_YUYV, 640, 480, {1, 10}};
    EXPECT_EQ(withDialog([&](FormatDialog& dialog) {
                  EXPECT_FALSE(dialog.cameraChanged());
                  EXPECT_EQ(dialog.chosenCamera(), id);
                  EXPECT_TRUE(dialog.findChild<QComboBox*>("pixelFormat")->isEnabled());
                  for (const auto& format : dialog.formats()) {
                      for (const auto& size : format.sizes) {
                          EXPECT_TRUE(std::is_sorted(
                              size.intervals.begin(), size.intervals.end(),
                              [](const auto& a, const auto& b) { return Fps(a) > Fps(b); }))
                              << size.width << "x" << size.height;
                      }
                  }
                  EXPECT_EQ(dialog.findChild<QComboBox*>("frameRate")->itemText(0), "30 fps");
                  EXPECT_TRUE(dialog.select(tenFps));
              }),
              TRUE);
    EXPECT_TRUE(window->isConnected());
    const auto settings = capture::CameraSettings::load();
    EXPECT_EQ(settings.lastCamera, id);
    ASSERT_EQ(settings.cameras.count(id), 1u);
    ASSERT_TRUE(settings.cameras.at(id).format.has_value());
    EXPECT_EQ(*settings.cameras.at(id).format, tenFps);

    // The next Connect finds the camera's entry: the remembered mode, not the rule's 30 fps.
    ASSERT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    ASSERT_TRUE(connect());
    EXPECT_EQ(peekFormatDialog().chosen, tenFps);
}

} // namespace
