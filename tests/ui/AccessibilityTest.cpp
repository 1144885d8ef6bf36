// The main window and the format dialog as an assistive technology meets them: read through
// AT-SPI by a separate process (python3-pyatspi), on the session bus of an accessibility bus
// launcher, and driven by its actions. access_test.sh provides the bus and the X server.
// SPDX-License-Identifier: MIT
#include "ui/WebcamForm.h"

#include "platform/capture/connect/DriverFactory.h"
#include "platform/capture/dialog/FormatDialog.h"
#include "platform/capture/window/CaptureWindow.h"
#include "tests/common/SyntheticDriver.h"
#include "ui/ErrorReport.h"
#include "ui/FrameImage.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// One accessible as the probe reports it.
struct Node {
    QString path, role, name, description;
    QStringList actions;
    bool checked = false;
    bool selected = false;
};

// Runs the probe against this process while its own event loop goes on (the toolkit answers
// AT-SPI from it). Returns the probe's standard output, or nullopt when it failed.
std::optional<QByteArray> Probe(const QStringList& arguments) {
    QProcess probe;
    probe.setProcessChannelMode(QProcess::SeparateChannels);
    probe.start(QStringLiteral(WEBCAM_ATSPI_PROBE),
                QStringList{QString::number(QCoreApplication::applicationPid())} + arguments);
    if (!probe.waitForStarted(5000))
        return std::nullopt;
    const QDeadlineTimer deadline(30000);
    while (probe.state() != QProcess::NotRunning && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished();
        ADD_FAILURE() << "the AT-SPI probe did not finish in 30 s";
        return std::nullopt;
    }
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        ADD_FAILURE() << "the AT-SPI probe failed: " << probe.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return probe.readAllStandardOutput();
}

// The tree of this process as AT-SPI shows it; also written for a person to TREE_FILE in the
// artefacts folder.
std::vector<Node> Tree(const QString& treeFile) {
    QDir().mkpath(QStringLiteral(WEBCAM_ARTEFACTS));
    const auto out =
        Probe({QStringLiteral("tree"), QStringLiteral(WEBCAM_ARTEFACTS "/") + treeFile});
    std::vector<Node> nodes;
    if (!out)
        return nodes;
    for (const QByteArray& line : out->split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        nodes.push_back(
            {o[QStringLiteral("path")].toString(), o[QStringLiteral("role")].toString(),
             o[QStringLiteral("name")].toString(), o[QStringLiteral("description")].toString(),
             o[QStringLiteral("actions")].toVariant().toStringList(),
             o[QStringLiteral("checked")].toBool(), o[QStringLiteral("selected")].toBool()});
    }
    return nodes;
}

const Node* Find(const std::vector<Node>& tree, const QString& role, const QString& name) {
    for (const Node& node : tree) {
        if (node.role == role && node.name == name)
            return &node;
    }
    return nullptr;
}

bool Act(const QString& role, const QString& name, const QString& action) {
    return Probe({QStringLiteral("do"), role, name, action}).has_value();
}

template <typename Condition> bool WaitFor(Condition condition) {
    const QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

class AccessibilityTest : public testing::Test {
protected:
    void SetUp() override {
        // The toolkit's bridge turns on once it reached the accessibility bus.
        if (!WaitFor([] { return QAccessible::isActive(); }))
            GTEST_SKIP() << "no accessibility bus: access_test.sh runs this test with one";
        SetErrorReporter(
            [this](QWidget*, const QString&, const QString& message) { Errors << message; });
        capture::SetDriverFactory([this](int, int, int, int*) {
            auto made = std::make_unique<capture::testing::SyntheticDriver>(Log);
            Driver = made.get();
            return std::unique_ptr<capture::CaptureDriver>(std::move(made));
        });
        Form = std::make_unique<TFrmWebcam>();
        Form->show();
        ASSERT_TRUE(
            WaitFor([this] { return Form->windowHandle() && Form->windowHandle()->isExposed(); }));
    }
    void TearDown() override {
        Form.reset();
        capture::SetDriverFactory({});
        SetErrorReporter({});
    }

    // The synthetic camera's next frame: whether the capture window showed it.
    bool FrameShown() {
        auto* window = Form->findChild<capture::CaptureWindow*>();
        if (window == nullptr)
            return false;
        const std::uint64_t before = window->framesShown();
        QImage frame(640, 480, QImage::Format_RGB888);
        frame.fill(Qt::darkCyan);
        Driver->push(frame);
        return WaitFor([&] { return window->framesShown() > before; });
    }

    capture::testing::SyntheticLog Log;
    capture::testing::SyntheticDriver* Driver = nullptr;
    std::unique_ptr<TFrmWebcam> Form;
    QStringList Errors;
};

// Catches a control an assistive technology cannot tell apart or cannot learn the purpose
// of: the captions as names, the captionless controls named, the descriptions of the
// controls whose caption does not say what they do.
TEST_F(AccessibilityTest, MainWindowReadsByNameAndDescription) {
    const std::vector<Node> tree = Tree(QStringLiteral("main-window.txt"));
    ASSERT_FALSE(tree.empty());
    struct Expected {
        const char* role;
        const char* name;
        const char* descriptionContains; // nullptr: any
    };
    const Expected expected[] = {
        {"push button", "Connect", nullptr},
        {"push button", "Disconnect", nullptr},
        {"push button", "Grab Frame", nullptr},
        {"push button", "Configuration", nullptr},
        {"push button", "Save DIB", "BMP"},
        {"push button", "Copy", "runs one motion-watch cycle now"},
        {"check box", "Preview", nullptr},
        {"text", "DIB file name", nullptr},
        {"label", "Webcam preview", nullptr},
        {"filler", "Current frame", "latest motion-watch cycle"},
        {"filler", "Previous frame", "before the latest"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const Node* node = Find(tree, QLatin1String(e.role), QLatin1String(e.name));
        ASSERT_NE(node, nullptr) << "no " << e.role << " named " << e.name;
        if (e.descriptionContains) {
            EXPECT_TRUE(node->description.contains(QLatin1String(e.descriptionContains),
                                                   Qt::CaseInsensitive))
                << node->description.toStdString();
        }
    }
    // The descriptions are the tooltips a mouse user reads.
    EXPECT_EQ(Form->btnCopy->toolTip(), Form->btnCopy->accessibleDescription());
    EXPECT_EQ(Form->Image1->toolTip(), Form->Image1->accessibleDescription());
}

// Catches a Toggle that ticks the box and starts nothing (the state flipped without the
// click's handler), a Toggle that does not stop the preview again, and a box left ticked over
// a camera that did not start.
TEST_F(AccessibilityTest, PreviewToggleStartsAndStopsThePreview) {
    const QString box = QStringLiteral("check box"), preview = QStringLiteral("Preview"),
                  toggle = QStringLiteral("Toggle");
    // Not connected yet: the preview cannot start, and the box says so.
    ASSERT_TRUE(Act(box, preview, toggle));
    EXPECT_TRUE(WaitFor([this] { return Log.opened == 0 && !Form->cbPreview->isChecked(); }));
    Form->btnConnect->click();
    ASSERT_NE(Driver, nullptr);

    ASSERT_TRUE(Act(box, preview, toggle));
    ASSERT_TRUE(WaitFor([this] { return Driver->isStreaming(); })) << "the preview did not start";
    EXPECT_TRUE(Form->cbPreview->isChecked());
    EXPECT_TRUE(FrameShown());
    const std::vector<Node> previewing = Tree(QStringLiteral("main-window-previewing.txt"));
    const Node* ticked = Find(previewing, box, preview);
    ASSERT_NE(ticked, nullptr);
    EXPECT_TRUE(ticked->checked);

    ASSERT_TRUE(Act(box, preview, toggle));
    EXPECT_TRUE(WaitFor([this] { return !Driver->isStreaming(); })) << "the preview did not stop";
    EXPECT_FALSE(Form->cbPreview->isChecked());
    EXPECT_EQ(Log.streamStarts, 1);
    EXPECT_TRUE(Errors.isEmpty()) << Errors.join(QLatin1Char('\n')).toStdString();
}

// Catches dialog lists an assistive technology names by their current value rather than by
// what they choose, and a Defaults button whose name lacks the word a voice-control user says.
TEST_F(AccessibilityTest, FormatDialogListsReadByTheirLabels) {
    Form->btnConnect->click();
    ASSERT_NE(Driver, nullptr);
    // Lists with entries: the toolkit would name each by the entry shown.
    using capture::FrameInterval;
    constexpr std::uint32_t kRgb24 = 0x33424752; // "RGB3", the synthetic camera's own
    Driver->formats = {{kRgb24,
                        "RGB24",
                        {{640, 480, {FrameInterval{1, 30}, FrameInterval{1, 15}}},
                         {320, 240, {FrameInterval{1, 30}}}}}};
    std::vector<Node> tree;
    capture::ScopedFormatDialogHook hook([&](capture::FormatDialog& dialog) {
        capture::CameraControl brightness;
        brightness.id = 0x00980900;
        brightness.name = "Brightness";
        brightness.maximum = 255;
        brightness.defaultValue = brightness.value = 128;
        brightness.groupName = "User Controls";
        dialog.setControls(
            {brightness}, [](std::uint32_t, std::int64_t) { return 0; },
            [brightness] { return std::vector<capture::CameraControl>{brightness}; });
        WaitFor([&] { return dialog.windowHandle() && dialog.windowHandle()->isExposed(); });
        tree = Tree(QStringLiteral("format-dialog.txt"));
        dialog.reject();
    });
    Form->btnConfiguration->click();
    ASSERT_FALSE(tree.empty());
    // Each named by its label, its current entry still the selected one of its list.
    const std::pair<const char*, const char*> lists[] = {{"Pixel format", "RGB3 - RGB24"},
                                                         {"Frame size", "640 x 480"},
                                                         {"Frame rate", "30 fps"},
                                                         {"Camera", "The camera in use"}};
    for (const auto& [name, entry] : lists) {
        SCOPED_TRACE(name);
        const Node* list = Find(tree, QStringLiteral("combo box"), QLatin1String(name));
        ASSERT_NE(list, nullptr) << "no combo box named " << name;
        const auto selected = std::find_if(tree.begin(), tree.end(), [&](const Node& node) {
            return node.path.startsWith(list->path + QLatin1Char('.')) && node.selected;
        });
        ASSERT_NE(selected, tree.end()) << "no entry selected";
        EXPECT_EQ(selected->name, QLatin1String(entry));
    }
    const Node* defaults = nullptr;
    for (const Node& node : tree) {
        if (node.role == QLatin1String("push button") &&
            node.name.contains(QLatin1String("Defaults")))
            defaults = &node;
    }
    ASSERT_NE(defaults, nullptr) << "no button whose name says Defaults";
    EXPECT_TRUE(defaults->description.contains(QLatin1String("every picture control")))
        << defaults->description.toStdString();
}

} // namespace
