// Tests of the format dialog's Camera row and picture controls, and of the settings kept
// between runs, against two cameras made of test code.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/CameraSettings.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/v4l2/V4l2Backend.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/ConfigHome.h"
#include "tests/common/TempDir.h"
#include "tests/platform/capture/connect/FakeCameras.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStringList>
#include <QTabWidget>
#include <QUtf8StringView>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using capture::testing::FakeCameras;
using capture::testing::FakeV4l2;
using capture::testing::NodeKind;

constexpr std::uint32_t kIntegerMenu = V4L2_CID_USER_BASE + 0x1000;
constexpr std::uint32_t kInteger64 = V4L2_CID_USER_BASE + 0x1001;
constexpr std::uint32_t kText = V4L2_CID_USER_BASE + 0x1002;

QString widgetName(std::uint32_t id) {
    return QStringLiteral("control_%1").arg(id, 8, 16, QLatin1Char('0'));
}

// The text beside a slider: what a user reads as its value.
QString valueLabel(QSlider* slider) {
    auto* label = slider->parentWidget()->findChild<QLabel*>();
    return label ? label->text() : QStringLiteral("(no label)");
}

// Warnings of the program's categories while it lives.
struct WarningLog {
    WarningLog() {
        lines().clear();
        previous = qInstallMessageHandler(handler);
    }
    ~WarningLog() { qInstallMessageHandler(previous); }
    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg)
            lines() << QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), text);
    }
    QtMessageHandler previous = nullptr;
};

// Two cameras as /dev and a fresh configuration folder: the laptop's camera at video0 on
// the later bus port, a USB camera at video1 on the earlier one.
class CameraChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        plug(0, "Laptop Camera", "usb-0000:00:14.0-2");
        plug(1, "USB Camera", "usb-0000:00:14.0-1");
    }
    void TearDown() override {
        capture::SetFormatDialogHook({});
        panel.reset();
    }

    std::string node(int n) const {
        return (devices.path() / ("video" + std::to_string(n))).string();
    }
    void plug(int n, const std::string& card, const std::string& bus) {
        std::ofstream(node(n)) << "";
        fake.nodes[node(n)] = NodeKind::Capture;
        cameras.describe(node(n), card, bus);
    }
    void unplug(int n) {
        std::filesystem::remove(node(n));
        fake.nodes.erase(node(n));
        cameras.cameras.erase(node(n));
    }
    std::string idOf(int n) {
        const auto& camera = cameras.cameras[node(n)];
        return capture::V4l2CameraId(camera.busInfo, camera.card, "");
    }

    void openPanel() {
        panel = std::make_unique<QWidget>();
        panel->resize(352, 288);
        hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                       WindowHandle(panel.get()), 0);
        window = panel->findChild<capture::CaptureWindow*>();
        ASSERT_NE(window, nullptr);
    }
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(hwnd, message, wParam, lParam);
    }
    // Connects a fresh window, as the program does after a start.
    void connectFresh() {
        panel.reset();
        openPanel();
        fake.opened.clear();
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    }
    // Opens the dialog, runs check on it, then closes it with OK (accept) or Cancel.
    LRESULT withDialog(const std::function<void(capture::FormatDialog&)>& check, bool accept) {
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            check(dialog);
            if (accept)
                dialog.accept();
            else
                dialog.reject();
        });
        const LRESULT result = send(WM_CAP_DLG_VIDEOFORMAT);
        capture::SetFormatDialogHook({});
        return result;
    }
    QString settingsFile() const { return capture::CameraSettings::filePath(); }

    testing_support::TempDir devices{"webcam-dev"};
    testing_support::ScopedConfigHome config;
    FakeV4l2 fake;
    FakeCameras cameras{fake};
    capture::ScopedV4l2Io seam{cameras};
    capture::ScopedDriverFactory defaultFactory{{}};
    capture::ScopedBackendSource backends{[this] {
        std::vector<std::unique_ptr<capture::CameraBackend>> list;
        list.push_back(capture::MakeV4l2Backend(devices.path().string(),
                                                (devices.path() / "no-sysfs").string()));
        return list;
    }};
    std::unique_ptr<QWidget> panel;
    HWND hwnd = 0;
    capture::CaptureWindow* window = nullptr;
};

// Catches cameras listed in node order (video0 first), which a replug that renumbers the
// nodes would swap: the order is by bus, whatever the node numbers.
TEST_F(CameraChoiceTest, CamerasComeInBusOrderWhateverTheirNodeNumbers) {
    const std::vector<std::string> before = {idOf(1), idOf(0)};
    std::vector<std::string> listed;
    for (const auto& camera : capture::ListDriverCameras())
        listed.push_back(camera.id);
    EXPECT_EQ(listed, before);
    // Replugged the other way round: the USB camera is video0 now, the laptop's video1.
    unplug(0);
    unplug(1);
    plug(0, "USB Camera", "usb-0000:00:14.0-1");
    plug(1, "Laptop Camera", "usb-0000:00:14.0-2");
    listed.clear();
    for (const auto& camera : capture::ListDriverCameras())
        listed.push_back(camera.id);
    EXPECT_EQ(listed, before);
}

// Catches an order that is no order once a node held elsewhere (no bus info to read) sits
// among cameras ordered by bus: the held node keeps its place in the numeric order, and the
// others are ordered by bus in the places left.
TEST_F(CameraChoiceTest, NodeHeldElsewhereKeepsItsPlaceAmongCamerasInBusOrder) {
    std::ofstream(node(2)) << "";
    fake.nodes[node(2)] = NodeKind::Busy;
    plug(3, "Front Camera", "usb-0000:00:14.0-0");
    std::vector<std::string> listed;
    for (const auto& camera : capture::ListDriverCameras())
        listed.push_back(camera.key);
    EXPECT_EQ(listed, (std::vector<std::string>{node(3), node(1), node(2), node(0)}));
}

// Catches a dialog without the Camera row or with controls missing, shown as the wrong
// widget, not grouped by class, showing a class it should hide (vivid's own, with its unplug
// button), offering menu entries the driver skips, or showing what the camera holds wrongly
// (values away from their defaults, controls an auto mode makes inactive not greyed).
TEST_F(CameraChoiceTest, DialogListsCamerasAndControlsOfEveryType) {
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    withDialog(
        [&](capture::FormatDialog& dialog) {
            auto* camera = dialog.findChild<QComboBox*>("camera");
            ASSERT_NE(camera, nullptr);
            ASSERT_EQ(camera->count(), 2);
            EXPECT_EQ(camera->itemText(0).toStdString(), "USB Camera (" + node(1) + ")");
            EXPECT_EQ(camera->itemText(1).toStdString(), "Laptop Camera (" + node(0) + ")");
            EXPECT_EQ(camera->currentIndex(), 0); // driver 0, the one in use
            EXPECT_FALSE(dialog.cameraChanged());

            auto* brightness = dialog.findChild<QSlider*>(widgetName(V4L2_CID_BRIGHTNESS));
            ASSERT_NE(brightness, nullptr);
            EXPECT_EQ(brightness->value(), 12);
            EXPECT_EQ(valueLabel(brightness), "12");
            auto* integer64 = dialog.findChild<QSlider*>(widgetName(kInteger64));
            ASSERT_NE(integer64, nullptr);
            EXPECT_EQ(integer64->value(), -300);
            EXPECT_EQ(valueLabel(integer64), "-300");
            EXPECT_NE(dialog.findChild<QCheckBox*>(widgetName(V4L2_CID_AUTOGAIN)), nullptr);
            EXPECT_NE(dialog.findChild<QPushButton*>(widgetName(V4L2_CID_DO_WHITE_BALANCE)),
                      nullptr);
            EXPECT_EQ(dialog.findChild<QWidget*>(widgetName(kText)), nullptr);
            EXPECT_EQ(dialog.findChild<QWidget*>(widgetName(capture::testing::kVividDisconnect)),
                      nullptr);
            EXPECT_EQ(dialog.findChild<QWidget*>(widgetName(capture::testing::kVividInteger)),
                      nullptr);
            auto* menu = dialog.findChild<QComboBox*>(widgetName(V4L2_CID_POWER_LINE_FREQUENCY));
            auto* numbers = dialog.findChild<QComboBox*>(widgetName(kIntegerMenu));
            ASSERT_NE(menu, nullptr);
            ASSERT_NE(numbers, nullptr);
            // The index the driver skips is not offered.
            EXPECT_EQ(menu->count(), 2);
            EXPECT_EQ(menu->currentText(), "Disabled");
            ASSERT_EQ(numbers->count(), 2);
            EXPECT_EQ(numbers->itemText(1), "30");
            EXPECT_EQ(numbers->currentText(), "30");

            QStringList groups;
            for (auto* box : dialog.findChildren<QGroupBox*>())
                groups << box->title();
            EXPECT_EQ(groups, (QStringList{"User Controls", "Camera Controls"}));

            auto* gain = dialog.findChild<QSlider*>(widgetName(V4L2_CID_GAIN));
            ASSERT_NE(gain, nullptr);
            EXPECT_FALSE(gain->isEnabled()); // auto gain is on
            auto* exposure = dialog.findChild<QSlider*>(widgetName(V4L2_CID_EXPOSURE_ABSOLUTE));
            ASSERT_NE(exposure, nullptr);
            EXPECT_TRUE(exposure->isEnabled()); // exposure is manual
            EXPECT_EQ(exposure->value(), 300);
            auto* autoExposure = dialog.findChild<QComboBox*>(widgetName(V4L2_CID_EXPOSURE_AUTO));
            ASSERT_NE(autoExposure, nullptr);
            ASSERT_EQ(autoExposure->count(), 2);
            EXPECT_EQ(autoExposure->currentText(), "Manual Mode");
            autoExposure->setCurrentIndex(1);
            emit autoExposure->activated(1);
            EXPECT_EQ(cameras.value(node(1), V4L2_CID_EXPOSURE_AUTO),
                      V4L2_EXPOSURE_APERTURE_PRIORITY);
            EXPECT_FALSE(exposure->isEnabled());

            // Every new widget has a name for a screen reader and takes the keyboard's focus.
            for (const QString& name :
                 {QStringLiteral("camera"), widgetName(V4L2_CID_BRIGHTNESS),
                  widgetName(V4L2_CID_AUTOGAIN), widgetName(V4L2_CID_POWER_LINE_FREQUENCY),
                  widgetName(kIntegerMenu), widgetName(V4L2_CID_DO_WHITE_BALANCE),
                  QStringLiteral("controlDefaults")}) {
                auto* widget = dialog.findChild<QWidget*>(name);
                ASSERT_NE(widget, nullptr) << name.toStdString();
                EXPECT_FALSE(widget->accessibleName().isEmpty()) << name.toStdString();
                EXPECT_TRUE(widget->focusPolicy() & Qt::TabFocus) << name.toStdString();
            }
        },
        false);
}

// Catches control changes that wait for OK (the preview would not show them), a value label
// that reads a negative 32-bit value as 2^32 - n, and a Cancel that leaves them on the camera,
// or puts them back before the switches that govern them (the camera refuses the exposure time
// while exposure is automatic: manual and 300 must both come back); a Cancel writes no
// settings.
TEST_F(CameraChoiceTest, ChangesReachTheCameraAtOnceAndCancelPutsThemBack) {
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    const std::string usb = node(1);
    withDialog(
        [&](capture::FormatDialog& dialog) {
            auto* brightness = dialog.findChild<QSlider*>(widgetName(V4L2_CID_BRIGHTNESS));
            brightness->setValue(-20);
            EXPECT_EQ(cameras.value(usb, V4L2_CID_BRIGHTNESS), -20);
            EXPECT_EQ(brightness->value(), -20);
            EXPECT_EQ(valueLabel(brightness), "-20");
            dialog.findChild<QCheckBox*>(widgetName(V4L2_CID_AUTOGAIN))->setChecked(false);
            EXPECT_EQ(cameras.value(usb, V4L2_CID_AUTOGAIN), 0);
            EXPECT_TRUE(dialog.findChild<QSlider*>(widgetName(V4L2_CID_GAIN))->isEnabled());
            ASSERT_TRUE(dialog.changeControl(V4L2_CID_GAIN, 200));
            ASSERT_TRUE(dialog.changeControl(V4L2_CID_EXPOSURE_ABSOLUTE, 900));
            ASSERT_TRUE(
                dialog.changeControl(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY));
            ASSERT_TRUE(dialog.changeControl(kInteger64, -700));
            EXPECT_EQ(cameras.value(usb, kInteger64), -700);
            dialog.findChild<QPushButton*>(widgetName(V4L2_CID_DO_WHITE_BALANCE))->click();
            EXPECT_EQ(cameras.cameras[usb].buttonPresses, 1);
        },
        false);
    EXPECT_EQ(cameras.value(usb, V4L2_CID_BRIGHTNESS), 12);
    EXPECT_EQ(cameras.value(usb, V4L2_CID_AUTOGAIN), 1);
    EXPECT_EQ(cameras.value(usb, V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(cameras.value(usb, V4L2_CID_EXPOSURE_ABSOLUTE), 300);
    EXPECT_EQ(cameras.value(usb, kInteger64), -300);
    EXPECT_FALSE(QFileInfo::exists(settingsFile()));
}

// Catches a Defaults button that leaves a control as it was or puts back the values the dialog
// opened with, that shows something else than the camera holds, or that writes a control an
// auto mode governs (the gain while auto gain is on: the camera's own value read back would be
// remembered as the user's), and an OK after it that remembers any of them.
TEST_F(CameraChoiceTest, DefaultsPutsEveryControlToItsDefault) {
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    const std::string usb = node(1);
    withDialog(
        [&](capture::FormatDialog& dialog) {
            ASSERT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 30));
            dialog.findChild<QPushButton*>("controlDefaults")->click();
            auto* brightness = dialog.findChild<QSlider*>(widgetName(V4L2_CID_BRIGHTNESS));
            EXPECT_EQ(brightness->value(), 0);
            EXPECT_EQ(valueLabel(brightness), "0");
            EXPECT_EQ(dialog.findChild<QComboBox*>(widgetName(V4L2_CID_POWER_LINE_FREQUENCY))
                          ->currentText(),
                      "60 Hz");
            EXPECT_EQ(
                dialog.findChild<QComboBox*>(widgetName(V4L2_CID_EXPOSURE_AUTO))->currentText(),
                "Aperture Priority Mode");
            EXPECT_FALSE(
                dialog.findChild<QSlider*>(widgetName(V4L2_CID_EXPOSURE_ABSOLUTE))->isEnabled());
        },
        true);
    for (const auto& [id, value] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
             {V4L2_CID_BRIGHTNESS, 0},
             {V4L2_CID_POWER_LINE_FREQUENCY, 2},
             {kIntegerMenu, 0},
             {kInteger64, 5},
             {V4L2_CID_AUTOGAIN, 1},
             {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}})
        EXPECT_EQ(cameras.value(usb, id), value) << std::hex << id;
    EXPECT_EQ(cameras.cameras[usb].writes[V4L2_CID_GAIN], 0);
    EXPECT_EQ(cameras.cameras[usb].buttonPresses, 0);
    // Back at their defaults, or governed by an auto mode: none is remembered.
    const auto settings = capture::CameraSettings::load();
    ASSERT_EQ(settings.cameras.count(idOf(1)), 1u);
    EXPECT_EQ(settings.cameras.at(idOf(1)).controls, (std::map<std::uint32_t, std::int64_t>{}));
}

// Catches a mode or a control that is not written at OK, one written that the user did not
// change, and a Connect (after a restart: the camera back at its defaults) that does not put
// them back.
TEST_F(CameraChoiceTest, OkRemembersTheModeAndTheChangedControlsForTheNextConnect) {
    fake.ranges = true; // rates 1 ... 30 fps; Connect takes 30
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(window->isConnected(), true);
    const capture::VideoFormat tenFps{
        V4L2_PIX_FMT_RGB24, FakeV4l2::kWidth, FakeV4l2::kHeight, {1, 10}};
    EXPECT_EQ(withDialog(
                  [&](capture::FormatDialog& dialog) {
                      ASSERT_TRUE(dialog.select(tenFps));
                      ASSERT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 33));
                  },
                  true),
              TRUE);
    ASSERT_TRUE(QFileInfo::exists(settingsFile()));
    const auto settings = capture::CameraSettings::load();
    EXPECT_EQ(settings.lastCamera, idOf(1));
    ASSERT_EQ(settings.cameras.count(idOf(1)), 1u);
    const auto& remembered = settings.cameras.at(idOf(1));
    ASSERT_TRUE(remembered.format.has_value());
    EXPECT_EQ(*remembered.format, tenFps);
    EXPECT_EQ(remembered.controls,
              (std::map<std::uint32_t, std::int64_t>{{V4L2_CID_BRIGHTNESS, 33}}));

    cameras.describe(node(1), "USB Camera", "usb-0000:00:14.0-1"); // as plugged in afresh
    connectFresh();
    EXPECT_EQ(cameras.value(node(1), V4L2_CID_BRIGHTNESS), 33);
    EXPECT_EQ(withDialog([&](capture::FormatDialog& dialog) { EXPECT_EQ(dialog.chosen(), tenFps); },
                         false),
              FALSE);

    // Set back to its default at a second OK, it is forgotten: the next Connect leaves it there.
    EXPECT_EQ(withDialog(
                  [&](capture::FormatDialog& dialog) {
                      ASSERT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 0));
                  },
                  true),
              TRUE);
    EXPECT_TRUE(capture::CameraSettings::load().cameras.at(idOf(1)).controls.empty());
    cameras.cameras[node(1)].writes.clear();
    connectFresh();
    EXPECT_EQ(cameras.value(node(1), V4L2_CID_BRIGHTNESS), 0);
    EXPECT_EQ(cameras.cameras[node(1)].writes[V4L2_CID_BRIGHTNESS], 0);
}

// Catches remembered controls applied blind: ids the camera does not list, a class the dialog
// hides (vivid's unplug button would unplug the camera at every Connect), values off the range
// or the menu, a control an auto mode governs; and a skipped one that survives the next OK.
// What the dialog would set is applied, the switch before the value it governs.
TEST_F(CameraChoiceTest, OnlyWhatTheDialogWouldSetIsAppliedAndTheRestIsForgottenAtOk) {
    capture::CameraSettings hand;
    hand.cameras[idOf(1)].controls = {
        {capture::testing::kVividDisconnect, 1},
        {capture::testing::kVividInteger, 5},
        {V4L2_CID_USER_BASE + 0x2000, 1},   // no such control
        {V4L2_CID_DO_WHITE_BALANCE, 1},     // a button
        {V4L2_CID_BRIGHTNESS, 999},         // out of range
        {V4L2_CID_POWER_LINE_FREQUENCY, 1}, // the menu's gap
        {kIntegerMenu, 7},                  // off the menu
        {V4L2_CID_GAIN, 50},                // auto gain is on
        {kInteger64, -700},
        {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 400},
    };
    ASSERT_TRUE(hand.save());
    // Plugged in with exposure automatic: the exposure time is refused until it is manual.
    cameras.cameras[node(1)].values[V4L2_CID_EXPOSURE_AUTO] = V4L2_EXPOSURE_APERTURE_PRIORITY;
    openPanel();
    {
        WarningLog log;
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
        const QString text = log.lines().join('\n');
        EXPECT_EQ(text.count("skipped"), 8) << text.toStdString();
        EXPECT_FALSE(text.contains("refused")) << text.toStdString();
    }
    const auto& usb = cameras.cameras[node(1)];
    EXPECT_EQ(usb.buttonPresses, 0);
    for (const std::uint32_t id :
         {capture::testing::kVividInteger, std::uint32_t{V4L2_CID_BRIGHTNESS},
          std::uint32_t{V4L2_CID_POWER_LINE_FREQUENCY}, kIntegerMenu, std::uint32_t{V4L2_CID_GAIN}})
        EXPECT_EQ(usb.writes.count(id), 0u) << std::hex << id;
    EXPECT_EQ(cameras.value(node(1), kInteger64), -700);
    EXPECT_EQ(cameras.value(node(1), V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);
    EXPECT_EQ(cameras.value(node(1), V4L2_CID_EXPOSURE_ABSOLUTE), 400);
    EXPECT_TRUE(window->isConnected());

    EXPECT_EQ(withDialog([](capture::FormatDialog&) {}, true), TRUE);
    EXPECT_EQ(capture::CameraSettings::load().cameras.at(idOf(1)).controls,
              (std::map<std::uint32_t, std::int64_t>{{kInteger64, -700},
                                                     {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
                                                     {V4L2_CID_EXPOSURE_ABSOLUTE, 400}}));
}

// Catches a camera chosen in the dialog that the window does not switch to, or that is not
// driver 0 at the next start; and a chosen camera that is gone blocking Connect.
TEST_F(CameraChoiceTest, TheChosenCameraIsConnectedAndStaysDriverZeroWhilePresent) {
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_SET_PREVIEW, TRUE), TRUE);
    fake.opened.clear();
    EXPECT_EQ(withDialog(
                  [&](capture::FormatDialog& dialog) {
                      ASSERT_TRUE(dialog.selectCamera(idOf(0)));
                      EXPECT_TRUE(dialog.cameraChanged());
                      // The format and the controls shown belong to the camera in use.
                      EXPECT_FALSE(dialog.findChild<QComboBox*>("pixelFormat")->isEnabled());
                      EXPECT_FALSE(
                          dialog.findChild<QSlider*>(widgetName(V4L2_CID_BRIGHTNESS))->isEnabled());
                  },
                  true),
              TRUE);
    EXPECT_TRUE(window->isConnected());
    EXPECT_TRUE(window->isPreviewing());
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(0));
    EXPECT_EQ(capture::CameraSettings::load().lastCamera, idOf(0));

    connectFresh();
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(0));

    unplug(0);
    connectFresh();
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(1));
}

// Catches a camera id that goes through a string replacing a byte that is not UTF-8 (uvcvideo
// cuts a card name at 31 bytes, inside a character): the dialog would take the camera in use
// for another (its pages greyed), its OK would find the camera "gone" and disconnect, and
// nothing would be remembered under the id the camera has at the next start.
TEST_F(CameraChoiceTest, AnIdThatIsNotUtf8IsKeptByteForByte) {
    std::string card; // 15 Cyrillic letters and the first byte of a 16th: 31 bytes
    for (int i = 0; i < 15; ++i)
        card += "\xD0\x94";
    card += '\xD0';
    plug(2, card, "usb-0000:00:14.0-3");
    const std::string odd = idOf(2);
    ASSERT_FALSE(QUtf8StringView(odd).isValidUtf8());
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    EXPECT_EQ(withDialog(
                  [&](capture::FormatDialog& dialog) {
                      ASSERT_TRUE(dialog.selectCamera(odd));
                      EXPECT_TRUE(dialog.cameraChanged());
                  },
                  true),
              TRUE);
    EXPECT_TRUE(window->isConnected());
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(2));
    EXPECT_EQ(capture::CameraSettings::load().lastCamera, odd);

    EXPECT_EQ(withDialog(
                  [&](capture::FormatDialog& dialog) {
                      EXPECT_FALSE(dialog.cameraChanged());
                      EXPECT_EQ(dialog.chosenCamera(), odd);
                      EXPECT_TRUE(dialog.findChild<QComboBox*>("pixelFormat")->isEnabled());
                      ASSERT_TRUE(dialog.changeControl(V4L2_CID_BRIGHTNESS, 7));
                  },
                  true),
              TRUE);
    EXPECT_TRUE(window->isConnected());
    const auto settings = capture::CameraSettings::load();
    ASSERT_EQ(settings.cameras.count(odd), 1u);
    EXPECT_EQ(settings.cameras.at(odd).controls,
              (std::map<std::uint32_t, std::int64_t>{{V4L2_CID_BRIGHTNESS, 7}}));

    cameras.describe(node(2), card, "usb-0000:00:14.0-3"); // as plugged in afresh
    connectFresh();
    ASSERT_FALSE(fake.opened.empty());
    EXPECT_EQ(fake.opened.back(), node(2)); // driver 0: the camera last chosen
    EXPECT_EQ(cameras.value(node(2), V4L2_CID_BRIGHTNESS), 7);
}

struct DamageCase {
    const char* name;
    std::string content; // written as the settings file; "<dir>" makes a folder there
};

class DamagedSettingsTest : public CameraChoiceTest,
                            public ::testing::WithParamInterface<DamageCase> {};

// Catches a damaged or unreadable settings file that stops Connect, that is read as if sound
// (a wrong mode or control applied), that leaves no warning, or that the next OK does not
// replace.
TEST_P(DamagedSettingsTest, IsIgnoredWithAWarningAndRewrittenAtTheNextOk) {
    const QString path = settingsFile();
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()).parent_path());
    if (GetParam().content == "<dir>")
        std::filesystem::create_directory(path.toStdString());
    else
        std::ofstream(path.toStdString(), std::ios::binary) << GetParam().content;
    openPanel();
    {
        WarningLog log;
        ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
        EXPECT_TRUE(log.lines().join('\n').contains("capture.settings"))
            << log.lines().join('\n').toStdString();
    }
    EXPECT_EQ(cameras.value(node(1), V4L2_CID_BRIGHTNESS), 12); // as plugged in
    EXPECT_EQ(window->isConnected(), true);
    if (GetParam().content == "<dir>")
        std::filesystem::remove(path.toStdString());
    EXPECT_EQ(
        withDialog(
            [](capture::FormatDialog& dialog) { dialog.changeControl(V4L2_CID_BRIGHTNESS, 7); },
            true),
        TRUE);
    const auto settings = capture::CameraSettings::load();
    EXPECT_EQ(settings.lastCamera, idOf(1));
    ASSERT_EQ(settings.cameras.count(idOf(1)), 1u);
    EXPECT_EQ(settings.cameras.at(idOf(1)).controls.at(V4L2_CID_BRIGHTNESS), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedSettingsTest,
    ::testing::Values(
        DamageCase{"Garbage", std::string("\x7f"
                                          "ELF\0\0\xff\xfe[[[=\n\x01\x02",
                                          15)},
        DamageCase{"NotOurs", "[General]\nfoo=bar\n"},
        DamageCase{"BadEntry",
                   "[General]\nversion=1\n[cameras]\n1\\id=v4l2:usb-0000:00:14.0-1|USB Camera\n"
                   "1\\pixelFormat=RGB3\n1\\width=wide\n1\\height=48\n1\\interval=1/10\n"
                   "1\\controls\\00980900=99\nsize=1\n"},
        DamageCase{"AFolder", "<dir>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a Connect and a dialog that write a settings file though the user chose nothing.
TEST_F(CameraChoiceTest, NothingIsWrittenUntilTheUserChooses) {
    openPanel();
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    ASSERT_EQ(send(WM_CAP_DRIVER_DISCONNECT), TRUE);
    ASSERT_EQ(send(WM_CAP_DRIVER_CONNECT, 0), TRUE);
    withDialog([](capture::FormatDialog&) {}, false);
    EXPECT_FALSE(QFileInfo::exists(settingsFile()));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(settingsFile()).absolutePath()));
}

// The environment a writer started by SettingsUpdateTest finds: the configuration folder and
// the writer's name.
constexpr const char* kWriterHome = "WEBCAM_TEST_WRITER_HOME";
constexpr const char* kWriterName = "WEBCAM_TEST_WRITER_NAME";
constexpr int kWrites = 40;

// Run only as a writer: kWrites saves in a row, each adding one camera entry, as a dialog's OK
// does (load, change, save).
TEST(SettingsWriter, DISABLED_AddsOneEntryPerSave) {
    const char* home = std::getenv(kWriterHome);
    const char* name = std::getenv(kWriterName);
    ASSERT_TRUE(home && name);
    ::setenv("XDG_CONFIG_HOME", home, 1);
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(capture::CameraSettings::update([&](capture::CameraSettings& settings) {
            settings.lastCamera = name;
            settings.cameras[std::string(name) + "-" + std::to_string(i)].format =
                capture::VideoFormat{V4L2_PIX_FMT_YUYV, 640, 480, {1, 30}};
        }));
    }
}

// The test binary itself, running one test.
QProcess* startSelf(const QString& test, const QProcessEnvironment& environment,
                    const QStringList& before = {}) {
    auto* process = new QProcess;
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments = before;
    arguments << QCoreApplication::applicationFilePath() << "--gtest_filter=" + test
              << "--gtest_also_run_disabled_tests";
    process->start(arguments.takeFirst(), arguments);
    return process;
}

// Catches a save that holds nothing across its load, change and rename: two instances saving
// at once (two windows' OKs) then lose each other's entries.
TEST(SettingsUpdateTest, TwoProcessesSavingAtOnceLoseNoEntry) {
    testing_support::ScopedConfigHome config;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char* name : {"a", "b"}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kWriterHome, QString::fromStdString(config.path().string()));
        environment.insert(kWriterName, name);
        writers.emplace_back(startSelf("SettingsWriter.DISABLED_AddsOneEntryPerSave", environment));
    }
    for (auto& writer : writers) {
        ASSERT_TRUE(writer->waitForFinished(60000));
        EXPECT_EQ(writer->exitCode(), 0) << writer->readAll().toStdString();
    }
    const auto settings = capture::CameraSettings::load();
    EXPECT_EQ(settings.cameras.size(), 2u * kWrites);
    EXPECT_TRUE(settings.lastCamera == "a" || settings.lastCamera == "b");
}

// Run only under SettingsHomeTest: a user the password database does not know, with HOME and
// XDG_CONFIG_HOME unset.
TEST(SettingsWithoutHome, DISABLED_SavesNothingAndSaysSoOnce) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    WarningLog log;
    EXPECT_TRUE(capture::CameraSettings::filePath().isEmpty());
    capture::CameraSettings settings;
    settings.lastCamera = "v4l2:usb-1|Camera";
    EXPECT_FALSE(settings.save());
    EXPECT_FALSE(capture::CameraSettings::update([](capture::CameraSettings&) {}));
    EXPECT_TRUE(capture::CameraSettings::load().cameras.empty());
    EXPECT_EQ(log.lines().size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.lines().join('\n').contains("no home folder"));
    EXPECT_FALSE(QFileInfo::exists("/.config/webcam-demo"));
}

// Catches the toolkit's home folder taken when HOME is unset ("/": the settings would go to
// /.config), and, for a user the password database does not know either, a file written
// anywhere or a warning at every Connect.
TEST(SettingsHomeTest, WithoutHomeThePasswordDatabaseElseNothing) {
    const std::optional<std::string> home =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    const std::string xdg = std::getenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    const QString path = capture::CameraSettings::filePath();
    if (home)
        ::setenv("HOME", home->c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(path.toStdString(),
              std::string(entry->pw_dir) + "/.config/webcam-demo/webcam-demo.conf");

    // A user id no entry has, in a user namespace of its own.
    if (QProcess::execute("unshare", {"-U", "--map-user=54321", "--map-group=54321", "true"}) != 0)
        GTEST_SKIP() << "no user namespace here (unshare -U failed)";
    std::unique_ptr<QProcess> child(
        startSelf("SettingsWithoutHome.DISABLED_SavesNothingAndSaysSoOnce",
                  QProcessEnvironment::systemEnvironment(),
                  {"unshare", "-U", "--map-user=54321", "--map-group=54321"}));
    ASSERT_TRUE(child->waitForFinished(60000));
    EXPECT_EQ(child->exitCode(), 0) << child->readAll().toStdString();
}

// Catches a camera identity without the USB serial where the device has one (two cameras of
// one model would then share their settings), or one read from the wrong sysfs level.
TEST(UsbSerialTest, ComesFromTheUsbDeviceAboveTheInterface) {
    testing_support::TempDir sysfs{"webcam-sysfs"};
    namespace fs = std::filesystem;
    const fs::path usbDevice = sysfs.path() / "devices/pci0000:00/usb1/1-1";
    fs::create_directories(usbDevice / "1-1:1.0");
    std::ofstream(usbDevice / "idVendor") << "046d\n";
    std::ofstream(usbDevice / "serial") << "8A3C1F20\n";
    fs::create_directories(sysfs.path() / "class/video4linux/video0");
    fs::create_directory_symlink(usbDevice / "1-1:1.0",
                                 sysfs.path() / "class/video4linux/video0/device");
    fs::create_directories(sysfs.path() / "devices/platform/vivid.0");
    fs::create_directories(sysfs.path() / "class/video4linux/video1");
    fs::create_directory_symlink(sysfs.path() / "devices/platform/vivid.0",
                                 sysfs.path() / "class/video4linux/video1/device");

    EXPECT_EQ(capture::UsbSerial(sysfs.path().string(), "video0"), "8A3C1F20");
    EXPECT_EQ(capture::UsbSerial(sysfs.path().string(), "video1"), "");
    EXPECT_EQ(capture::UsbSerial(sysfs.path().string(), "video9"), "");
    EXPECT_EQ(capture::V4l2CameraId("usb-0000:00:14.0-1", "HD Webcam", "8A3C1F20"),
              "v4l2:usb-0000:00:14.0-1|HD Webcam|8A3C1F20");
}

} // namespace
