// The program's standard error report: one guard per event handler and a modal error box.
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <functional>
#include <string>

class QWidget;

// Shows one error message. The default shows a modal critical message box titled with the
// application's title; tests install their own to record what would be shown.
using ErrorReporter =
    std::function<void(QWidget* parent, const QString& title, const QString& message)>;

// Replaces the reporter; an empty function restores the message box.
void SetErrorReporter(ErrorReporter reporter);

// The application's title, as the error box shows it: QApplication's display name, which is
// the executable's name unless the program sets another.
QString ApplicationTitle();

// The message as shown: a full stop is appended when its last character sorts after ".".
QString ErrorText(const QString& message);

// Shows message through the current reporter, with the full-stop rule applied.
void ReportError(QWidget* parent, const QString& message);

// Runs body; an exception it raises ends it and is reported, so none reaches Qt's frames.
template <typename Body> void RunGuarded(QWidget* parent, Body&& body) noexcept;

namespace errorreport_detail {
void ReportCurrentException(QWidget* parent) noexcept;
}

template <typename Body> void RunGuarded(QWidget* parent, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        errorreport_detail::ReportCurrentException(parent);
    }
}
