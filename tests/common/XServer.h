// The X server a test runs against: its process, for tests that stop it to see what a stalled
// server does to the program.
// SPDX-License-Identifier: MIT
#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>
#include <sys/types.h>

namespace testing_support {

// The process of $DISPLAY's server, from its lock file (/tmp/.X<n>-lock, which Xvfb writes);
// -1 when it is not known.
inline pid_t XServerPid() {
    const QString display = qEnvironmentVariable("DISPLAY");
    const int colon = display.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return -1;
    const QString number = display.mid(colon + 1).section(QLatin1Char('.'), 0, 0);
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(number));
    if (!lock.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int pid = QString::fromLatin1(lock.readAll()).trimmed().toInt(&ok);
    return ok ? pid : -1;
}

} // namespace testing_support
