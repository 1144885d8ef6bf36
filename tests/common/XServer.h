// The X server a test runs against: its process, for tests that stop it to see what a stalled
// server does to the program, and its atoms, for tests that send what a window manager sends.
// SPDX-License-Identifier: MIT
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <thread>
#include <xcb/xcb.h>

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

// The atom the server has for name (interned when new); XCB_ATOM_NONE when it did not answer.
inline xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
    const auto cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Returns once the toolkit has handled every event the server sent before the call: a property
// of window (a top-level window of the toolkit's, which hears of its property changes) is
// changed, and events are handled until that change's notice comes back; the server sends
// events in order, so all before it were handled first. A test that stops the server calls it
// first: the toolkit answers some events with a round trip of its own (a PropertyNotify of the
// window's state, still on its way from the window's showing when a loaded machine ran the
// test quickly), which would wait for the stopped server and stall the test. false when the
// notice did not come within ms.
inline bool HandleEventsSentSoFar(xcb_window_t window, int ms = 5000) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t atom = InternAtom(connection, "_WEBCAM_TEST_EVENTS_HANDLED");
    if (atom == XCB_ATOM_NONE)
        return false;
    class Notice final : public QAbstractNativeEventFilter {
    public:
        Notice(xcb_window_t window, xcb_atom_t atom) : window_(window), atom_(atom) {}
        bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
            if (type != "xcb_generic_event_t")
                return false;
            const auto* event = static_cast<const xcb_generic_event_t*>(message);
            if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
                return false;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->window != window_ || notify->atom != atom_)
                return false;
            came = true;
            return true; // the test's own property: nothing for the toolkit
        }
        bool came = false;

    private:
        const xcb_window_t window_;
        const xcb_atom_t atom_;
    } notice(window, atom);
    QCoreApplication::instance()->installNativeEventFilter(&notice);
    const std::uint32_t value = 1;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom, XCB_ATOM_CARDINAL, 32, 1,
                        &value);
    xcb_flush(connection);
    const QDeadlineTimer deadline(ms);
    while (!notice.came && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::instance()->removeNativeEventFilter(&notice);
    return notice.came;
}

// The X server stopped (SIGSTOP) for at most 10 s, whatever happens to the test: continued
// by resume(), the destructor, or a guard thread once the 10 s have passed.
class StoppedXServer {
public:
    explicit StoppedXServer(pid_t server)
        : server_(server), stopped_(::kill(server, SIGSTOP) == 0), guard_([this] {
              for (int i = 0; i < 100 && !resumed_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              ::kill(server_, SIGCONT);
          }) {}
    ~StoppedXServer() {
        resumed_ = true;
        guard_.join();
    }
    StoppedXServer(const StoppedXServer&) = delete;
    StoppedXServer& operator=(const StoppedXServer&) = delete;

    bool stopped() const { return stopped_; }
    void resume() { ::kill(server_, SIGCONT); }

private:
    const pid_t server_;
    const bool stopped_;
    std::atomic<bool> resumed_{false};
    std::thread guard_; // last: it reads the fields above
};

} // namespace testing_support
