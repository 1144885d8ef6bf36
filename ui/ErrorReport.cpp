// The standard error report: the full-stop rule, the message box and the replaceable reporter.
// SPDX-License-Identifier: MIT
#include "ui/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <utility>

namespace {

void ShowErrorBox(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox::critical(parent, title, message);
}

ErrorReporter& CurrentReporter() {
    static ErrorReporter reporter = ShowErrorBox;
    return reporter;
}

} // namespace

void SetErrorReporter(ErrorReporter reporter) {
    CurrentReporter() = reporter ? std::move(reporter) : ErrorReporter(ShowErrorBox);
}

QString ApplicationTitle() {
    return QApplication::applicationDisplayName();
}

QString ErrorText(const QString& message) {
    // Characters are compared by code point, so any letter, digit or non-ASCII character gets
    // the full stop, while "." itself and the punctuation before it ("!", ")", ",") do not.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void ReportError(QWidget* parent, const QString& message) {
    CurrentReporter()(parent, ApplicationTitle(), ErrorText(message));
}

namespace errorreport_detail {

void ReportCurrentException(QWidget* parent) noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            // Messages are built from the local 8-bit encoding (file names, system texts).
            ReportError(parent, QString::fromLocal8Bit(e.what()));
        } catch (...) {
            ReportError(parent, QStringLiteral("Unknown error"));
        }
    } catch (...) {
        // The report itself failed (out of memory, a throwing test reporter): there is no
        // better place left to show it, and it must not escape into Qt.
    }
}

} // namespace errorreport_detail
