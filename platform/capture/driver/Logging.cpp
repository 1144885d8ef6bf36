// The capture layer's log categories, shown from warnings up unless the user's rules say not.
// SPDX-License-Identifier: MIT
#include "platform/capture/driver/Logging.h"

#include <cstring>

Q_LOGGING_CATEGORY(lcV4l2, "capture.v4l2", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPipeWire, "capture.pipewire", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDrivers, "capture.drivers", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWindow, "capture.window", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSettings, "capture.settings", QtWarningMsg)

namespace capture {

QString ErrnoText(int error) {
    const char* name = strerrorname_np(error);
    return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(name ? name : "?"),
                                         QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace capture
