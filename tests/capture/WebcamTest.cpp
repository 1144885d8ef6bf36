// Tests of TWebcam: each operation sends exactly its message to its capture window.
// SPDX-License-Identifier: MIT
#include "capture/Webcam.h"
#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/SyntheticDriver.h"
#include "tests/common/TempDir.h"

#include <QImage>
#include <QWidget>
#include <QtGlobal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Sent {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::string text; // what lParam points to, read during the call (Save DIB only)
};

// Records every message the service is sent, for as long as it lives.
class Recorder {
public:
    std::vector<Sent> messages;

private:
    ScopedMessageObserver observer_{
        [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
            Sent sent{window, message, wParam, lParam, {}};
            if (message == WM_CAP_FILE_SAVEDIB && lParam != 0)
                sent.text = reinterpret_cast<const char*>(lParam);
            messages.push_back(sent);
        }};
};

class WebcamTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel.resize(352, 288);
        panel.show();
    }
    // No device is ever opened here: Connect reaches a driver that is not there.
    capture::ScopedDriverFactory noDevice{[](int, int, int, int* error) {
        *error = -ENODEV;
        return std::unique_ptr<capture::CaptureDriver>();
    }};
    QWidget panel;
};

struct Operation {
    const char* name;
    std::function<void(TWebcam&)> call;
    UINT message;
    WPARAM wParam;
    const char* path; // nullptr: lParam must be 0
};

const Operation kOperations[] = {
    {"ShowFormatDialog", [](TWebcam& w) { w.ShowFormatDialog(); }, 1065, 0, nullptr},
    {"Connect", [](TWebcam& w) { w.Connect(); }, 1034, 0, nullptr},
    {"Disconnect", [](TWebcam& w) { w.Disconnect(); }, 1035, 0, nullptr},
    {"GrabFrame", [](TWebcam& w) { w.GrabFrame(); }, 1084, 0, nullptr},
    {"SetPreviewTrue", [](TWebcam& w) { w.SetPreview(true); }, 1074, 1, nullptr},
    {"SetPreviewFalse", [](TWebcam& w) { w.SetPreview(false); }, 1074, 0, nullptr},
    {"SetPreviewRate4", [](TWebcam& w) { w.SetPreviewRate(4); }, 1076, 4, nullptr},
    {"SetPreviewRate66", [](TWebcam& w) { w.SetPreviewRate(66); }, 1076, 66, nullptr},
    {"SaveDIB", [](TWebcam& w) { w.SaveDIB("d:\\Filename.bmp"); }, 1049, 0, "d:\\Filename.bmp"},
    // An empty path still goes out as the address of an empty NUL-terminated string.
    {"SaveDIBEmpty", [](TWebcam& w) { w.SaveDIB(""); }, 1049, 0, ""},
};

void PrintTo(const Operation& op, std::ostream* os) {
    *os << op.name;
}

class WebcamOperationTest : public WebcamTest, public ::testing::WithParamInterface<Operation> {};

// Catches a wrong message number, a swapped or stray wParam/lParam, or a second message.
TEST_P(WebcamOperationTest, SendsExactlyItsMessage) {
    const Operation& op = GetParam();
    TWebcam webcam("Corvex", WindowHandle(&panel), 0, 0, 352, 288, 0x50000000, 0);
    ASSERT_NE(webcam.CaptureWnd(), 0u);
    Recorder recorder;
    op.call(webcam);
    ASSERT_EQ(recorder.messages.size(), 1u);
    const Sent& sent = recorder.messages[0];
    EXPECT_EQ(sent.window, webcam.CaptureWnd());
    EXPECT_EQ(sent.message, op.message);
    EXPECT_EQ(sent.wParam, op.wParam);
    if (op.path) {
        EXPECT_NE(sent.lParam, 0);
        EXPECT_EQ(sent.text, op.path);
    } else {
        EXPECT_EQ(sent.lParam, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, WebcamOperationTest, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a guard that is missing from any one operation: with no window nothing is sent.
TEST_F(WebcamTest, NoWindowSendsNothing) {
    Recorder recorder;
    {
        TWebcam webcam("Corvex", 0, 0, 0, 352, 288, 0x50000000, 0);
        ASSERT_EQ(webcam.CaptureWnd(), 0u);
        for (const Operation& op : kOperations)
            op.call(webcam);
    }
    EXPECT_TRUE(recorder.messages.empty());
}

// Catches arguments passed to the service in the constructor's order instead of its own.
TEST_F(WebcamTest, ConstructorMapsArgumentsOntoTheService) {
    TWebcam visible("Corvex", WindowHandle(&panel), 3, 4, 100, 50, WS_CHILD | WS_VISIBLE, 7);
    TWebcam hidden("Other", WindowHandle(&panel), 0, 0, 10, 10, WS_CHILD, 8);
    auto* window = panel.findChild<capture::CaptureWindow*>("captureWindow7");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->parentWidget(), &panel);
    EXPECT_EQ(window->geometry(), QRect(3, 4, 100, 50));
    EXPECT_EQ(window->windowTitle(), "Corvex");
    EXPECT_TRUE(window->isVisible());
    auto* other = panel.findChild<capture::CaptureWindow*>("captureWindow8");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->isVisible());
    EXPECT_NE(visible.CaptureWnd(), hidden.CaptureWnd());
}

// Catches a wrapper that sends something when it goes away: the window outlives it.
TEST_F(WebcamTest, NothingSentWhenTheWrapperGoes) {
    Recorder recorder;
    { TWebcam webcam("Corvex", WindowHandle(&panel), 0, 0, 352, 288, 0x50000000, 0); }
    EXPECT_TRUE(recorder.messages.empty());
}

// The warnings logged while it lives, by a message handler of its own (no logging rules set).
class WarningLog {
public:
    WarningLog() {
        Current() = this;
        previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                              const QString& text) {
            if (type == QtWarningMsg && Current())
                Current()->lines.push_back(std::string(context.category ? context.category : "") +
                                           ": " + text.toStdString());
        });
    }
    ~WarningLog() {
        qInstallMessageHandler(previous_);
        Current() = nullptr;
    }
    WarningLog(const WarningLog&) = delete;
    WarningLog& operator=(const WarningLog&) = delete;
    std::vector<std::string> lines;

private:
    static WarningLog*& Current() {
        static WarningLog* current = nullptr;
        return current;
    }
    QtMessageHandler previous_ = nullptr;
};

struct SaveCase {
    const char* name;
    bool grabbed;     // a picture was grabbed before the save
    const char* path; // inside the scratch folder; "" stays empty
    bool saved;
};

const SaveCase kSaveCases[] = {
    {"NoPictureYet", false, "shot.bmp", false},
    {"EmptyPath", true, "", false},
    {"Folder", true, "folder", false},
    {"MissingFolder", true, "missing/shot.bmp", false},
    {"Pipe", true, "pipe", false},
    {"NewFile", true, "shot.bmp", true},
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

class WebcamSaveTest : public ::testing::TestWithParam<SaveCase> {
protected:
    capture::testing::SyntheticLog log;
    capture::testing::SyntheticDriver* driver = nullptr;
    capture::ScopedDriverFactory factory{[this](int, int, int, int*) {
        auto made = std::make_unique<capture::testing::SyntheticDriver>(log);
        driver = made.get();
        return std::unique_ptr<capture::CaptureDriver>(std::move(made));
    }};
    testing_support::TempDir scratch{"webcam-save"};
};

// Catches a failed Save DIB that leaves no warning line: it shows no box, so without the log
// the user cannot learn why no file appeared; a save that works logs nothing.
TEST_P(WebcamSaveTest, FailedSaveIsLoggedAtWarningLevel) {
    const SaveCase& c = GetParam();
    namespace fs = std::filesystem;
    fs::create_directory(scratch.path() / "folder");
    ASSERT_EQ(::mkfifo((scratch.path() / "pipe").c_str(), 0600), 0);
    QWidget panel;
    panel.resize(352, 288);
    panel.show();
    TWebcam webcam("Corvex", WindowHandle(&panel), 0, 0, 352, 288, 0x50000000, 0);
    if (c.grabbed) {
        webcam.Connect();
        ASSERT_NE(driver, nullptr);
        QImage frame(64, 48, QImage::Format_RGB888);
        frame.fill(Qt::darkCyan);
        driver->push(frame);
        webcam.GrabFrame();
    }
    const std::string path = *c.path ? (scratch.path() / c.path).string() : std::string();
    WarningLog warnings;
    webcam.SaveDIB(path);
    EXPECT_EQ(fs::is_regular_file(path), c.saved);
    if (c.saved) {
        EXPECT_TRUE(warnings.lines.empty()) << warnings.lines.front();
    } else {
        ASSERT_EQ(warnings.lines.size(), 1u);
        EXPECT_NE(warnings.lines[0].find("capture.window: Save DIB to \"" + path + "\" failed"),
                  std::string::npos)
            << warnings.lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, WebcamSaveTest, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
