// Tests of the termination signals: the real signal, raised in this process, ends the event
// loop as a closed window does, with a dialog open or not.
// SPDX-License-Identifier: MIT
#include "app/Signals.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>

namespace {

struct SignalCase {
    int signal;
    const char* name;
    bool dialogOpen; // a modal dialog is running its own loop when the signal comes
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name << (c.dialogOpen ? " with a dialog open" : "");
}

class TerminationSignal : public ::testing::TestWithParam<SignalCase> {};

// Catches a signal that kills the process (no handler, or one reset too early), one that the
// loop never sees (a handler that does nothing the loop watches), a dialog's loop that keeps
// running, a window left open, and an exit status other than a closed window's 0.
TEST_P(TerminationSignal, EndsTheLoopAsAClosedWindowDoes) {
    const SignalCase c = GetParam();
    ASSERT_TRUE(startup::EndOnTerminationSignals(*QCoreApplication::instance()));
    QWidget window;
    window.show();
    int dialogResult = -1;
    QTimer::singleShot(0, &window, [&] {
        if (!c.dialogOpen) {
            std::raise(c.signal);
            return;
        }
        QDialog dialog(&window);
        QTimer::singleShot(50, [&] { std::raise(c.signal); });
        dialogResult = dialog.exec();
    });
    // Should nothing end the loop, the test fails instead of hanging.
    bool timedOut = false;
    QTimer::singleShot(10000, [&] {
        timedOut = true;
        QCoreApplication::exit(3);
    });
    const int status = QApplication::exec();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(window.isVisible());
    if (c.dialogOpen) {
        EXPECT_EQ(dialogResult, QDialog::Rejected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminationSignal,
    ::testing::Values(SignalCase{SIGTERM, "SIGTERM", false}, SignalCase{SIGINT, "SIGINT", false},
                      SignalCase{SIGHUP, "SIGHUP", false}, SignalCase{SIGTERM, "SIGTERM", true},
                      SignalCase{SIGHUP, "SIGHUP", true}),
    [](const auto& info) {
        return std::string(info.param.name) + (info.param.dialogOpen ? "_DialogOpen" : "");
    });

} // namespace
