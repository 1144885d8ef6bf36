// Tests of the standard error report: the full-stop rule and the guard around handler bodies.
// SPDX-License-Identifier: MIT
#include "ui/ErrorReport.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct FullStopCase {
    const char* message;
    const char* shown;
};

// Catches a rule that compares the wrong way, treats "." itself as missing, or forgets the
// characters that sort after "." but are not letters ("/", digits, "?", non-ASCII).
TEST(ErrorTextTest, AppendsFullStopOnlyAfterCharactersSortingAfterDot) {
    const FullStopCase cases[] = {
        {"", ""},
        {"Disk full", "Disk full."},
        {"Already a sentence.", "Already a sentence."},
        {"Stop!", "Stop!"},
        {"(see above)", "(see above)"},
        {"a, b,", "a, b,"},
        {"range -", "range -"},
        {"path /tmp/", "path /tmp/."},
        {"error 42", "error 42."},
        {"Really?", "Really?."},
        {"caf\xc3\xa9", "caf\xc3\xa9."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorText(QString::fromUtf8(c.message)).toStdString(), c.shown);
    }
}

struct Report {
    QWidget* parent;
    QString title;
    QString message;
};

class GuardTest : public testing::Test {
protected:
    void SetUp() override {
        SetErrorReporter([this](QWidget* parent, const QString& title, const QString& message) {
            FReports.push_back({parent, title, message});
        });
    }
    void TearDown() override { SetErrorReporter({}); }

    std::vector<Report> FReports;
};

// Catches a guard that lets an exception through (it would unwind into Qt's event loop) or
// reports it without the title and the full stop.
TEST_F(GuardTest, ReportsStandardExceptionAndStopsTheBody) {
    bool after = false;
    QWidget parent;
    RunGuarded(&parent, [&] {
        throw std::runtime_error("Cannot open device");
        after = true;
    });
    EXPECT_FALSE(after);
    ASSERT_EQ(FReports.size(), 1u);
    EXPECT_EQ(FReports[0].parent, &parent);
    EXPECT_EQ(FReports[0].title, QApplication::applicationDisplayName());
    EXPECT_EQ(FReports[0].message, QStringLiteral("Cannot open device."));
}

// Catches a guard that handles only std::exception.
TEST_F(GuardTest, ReportsOtherThrownValues) {
    RunGuarded(nullptr, [] { throw 42; });
    ASSERT_EQ(FReports.size(), 1u);
    EXPECT_EQ(FReports[0].message, QStringLiteral("Unknown error."));
}

// Catches a report shown although nothing failed.
TEST_F(GuardTest, ReportsNothingWhenTheBodySucceeds) {
    int runs = 0;
    RunGuarded(nullptr, [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(FReports.empty());
}

// Catches a failing reporter taking the program down: its exception must not leave the guard.
// (An escaping exception would end the test run through std::terminate.)
TEST(GuardWithFailingReporterTest, SwallowsTheReportersOwnError) {
    int calls = 0;
    SetErrorReporter([&](QWidget*, const QString&, const QString&) {
        ++calls;
        throw std::runtime_error("reporter broke");
    });
    RunGuarded(nullptr, [] { throw std::runtime_error("first"); });
    SetErrorReporter({});
    EXPECT_EQ(calls, 1);
}

} // namespace
