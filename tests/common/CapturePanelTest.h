// Test helper for the device tests in the vivid machine: a 352x288 panel with one capture
// window in it, as the main window makes it, its messages, and vivid's colour bars.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureService.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/QtWait.h"

#include <QColor>
#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

// The 75% colour bars of vivid's default pattern, left to right, sampled below the text.
inline void ExpectColourBars(const QImage& picture, int tolerance) {
    const QColor bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                           {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    const int y = picture.height() * 3 / 4;
    for (int bar = 0; bar < 8; ++bar) {
        const int x = picture.width() * (2 * bar + 1) / 16;
        const QColor got = picture.pixelColor(x, y);
        EXPECT_NEAR(got.red(), bars[bar].red(), tolerance) << "bar " << bar;
        EXPECT_NEAR(got.green(), bars[bar].green(), tolerance) << "bar " << bar;
        EXPECT_NEAR(got.blue(), bars[bar].blue(), tolerance) << "bar " << bar;
    }
}

class CapturePanelTest : public ::testing::Test {
protected:
    // Makes the panel and its capture window; call from SetUp once the device is known there.
    void openPanel() {
        panel = std::make_unique<QWidget>();
        panel->resize(352, 288);
        hwnd = capCreateCaptureWindowA("Corvex", WS_CHILD | WS_VISIBLE, 0, 0, 352, 288,
                                       WindowHandle(panel.get()), 0);
        panel->show();
        window = panel->findChild<capture::CaptureWindow*>();
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        capture::SetFormatDialogHook({});
        panel.reset();
    }
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return SendMessage(hwnd, message, wParam, lParam);
    }
    // Waits until count more frames have been shown.
    bool waitForFrames(int count, int ms = 10000) {
        const auto shown = window->framesShown();
        return waitFor([&] { return window->framesShown() >= shown + count; }, ms);
    }
    // What the format dialog offers and starts on, read the way a user would: opened, then
    // cancelled.
    struct DialogView {
        std::vector<capture::PixelFormatChoice> formats;
        capture::VideoFormat chosen;
    };
    DialogView peekFormatDialog() {
        DialogView view;
        capture::SetFormatDialogHook([&](capture::FormatDialog& dialog) {
            view.formats = dialog.formats();
            view.chosen = dialog.chosen();
            dialog.reject();
        });
        send(WM_CAP_DLG_VIDEOFORMAT);
        capture::SetFormatDialogHook({});
        return view;
    }
    // Applies format through the format dialog, as a user would.
    void choose(const capture::VideoFormat& format) {
        capture::SetFormatDialogHook([format](capture::FormatDialog& dialog) {
            EXPECT_TRUE(dialog.select(format));
            dialog.accept();
        });
        ASSERT_EQ(send(WM_CAP_DLG_VIDEOFORMAT), TRUE);
        capture::SetFormatDialogHook({});
    }

    std::unique_ptr<QWidget> panel;
    HWND hwnd = 0;
    capture::CaptureWindow* window = nullptr;
};
