// The X server a test runs against: its process, for tests that stop it to see what a stalled
// server does to the program, and its atoms, for tests that send what a window manager sends.
// SPDX-License-Identifier: MIT
#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <csignal>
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
