// The capture service: capture windows addressed by opaque handles and driven by messages.
// SPDX-License-Identifier: MIT
#include "platform/capture/window/CaptureService.h"

#include "platform/capture/window/CaptureWindow.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <map>
#include <utility>

namespace capture {

namespace {

// Handle -> widget. A destroyed widget leaves a null QPointer behind, so its handle means
// "no window" from then on; handles count up and are never given out twice. Touched only
// from the user-interface thread, like the widgets themselves.
struct Registry {
    std::map<HWND, QPointer<QWidget>> windows;
    HWND next = 0x10000;
    MessageObserver observer;
    bool refuseWindows = false; // set by ScopedWindowCreationFailure only
};

Registry& registry() {
    static Registry instance;
    return instance;
}

QWidget* lookUp(HWND handle) {
    if (handle == 0)
        return nullptr;
    auto& windows = registry().windows;
    const auto it = windows.find(handle);
    if (it == windows.end())
        return nullptr;
    if (it->second.isNull()) {
        windows.erase(it);
        return nullptr;
    }
    return it->second.data();
}

HWND registerWidget(QWidget* widget) {
    Registry& r = registry();
    const HWND handle = r.next++;
    r.windows.emplace(handle, QPointer<QWidget>(widget));
    return handle;
}

} // namespace

ScopedWindowCreationFailure::ScopedWindowCreationFailure()
    : FPrevious(std::exchange(registry().refuseWindows, true)) {}

ScopedWindowCreationFailure::~ScopedWindowCreationFailure() {
    registry().refuseWindows = FPrevious;
}

} // namespace capture

HWND WindowHandle(QWidget* widget) {
    if (!widget)
        return 0;
    auto& windows = capture::registry().windows;
    for (auto it = windows.begin(); it != windows.end();) {
        if (it->second.isNull()) {
            it = windows.erase(it);
            continue;
        }
        if (it->second.data() == widget)
            return it->first;
        ++it;
    }
    return capture::registerWidget(widget);
}

HWND capCreateCaptureWindowA(const char* name, DWORD style, int x, int y, int width, int height,
                             HWND parent, int id) {
    QWidget* parentWidget = capture::lookUp(parent);
    if (!parentWidget || !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
        capture::registry().refuseWindows)
        return 0;
    auto* window = new capture::CaptureWindow(parentWidget); // owned by its parent
    window->setWindowTitle(QString::fromLocal8Bit(name ? name : ""));
    window->setObjectName(QStringLiteral("captureWindow%1").arg(id));
    window->setGeometry(x, y, std::max(width, 0), std::max(height, 0));
    if (style & WS_VISIBLE)
        window->show();
    return capture::registerWidget(window);
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // A copy: the observer may replace itself while it runs.
    if (const MessageObserver observer = capture::registry().observer)
        observer(window, message, wParam, lParam);
    auto* target = qobject_cast<capture::CaptureWindow*>(capture::lookUp(window));
    if (!target)
        return 0;
    return target->handleMessage(message, wParam, lParam);
}

void SetMessageObserver(MessageObserver observer) {
    capture::registry().observer = std::move(observer);
}

ScopedMessageObserver::ScopedMessageObserver(MessageObserver observer)
    : previous_(std::exchange(capture::registry().observer, std::move(observer))) {}

ScopedMessageObserver::~ScopedMessageObserver() {
    capture::registry().observer = std::move(previous_);
}
