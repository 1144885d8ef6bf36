// Termination signals through a self-pipe watched by the event loop.
// SPDX-License-Identifier: MIT
#include "app/Signals.h"

#include "app/Logging.h"
#include "base/UniqueFd.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace startup {

namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler; -1 while there is none (a write then fails with
// EBADF and does nothing).
volatile sig_atomic_t gWriteEnd = -1;

extern "C" void OnTerminationSignal(int signal) {
    // Only async-signal-safe calls here: one write of one byte, errno kept for the code the
    // signal interrupted. A full pipe already holds a signal the loop has yet to read.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(gWriteEnd, &number, 1);
    errno = saved;
}

// The self-pipe, made once for the process. At exit the signals get their default action
// back before the descriptors close, so a late signal never writes into a reused descriptor.
struct SignalPipe {
    base::UniqueFd readEnd, writeEnd;
    int error = 0;

    SignalPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = errno;
            return;
        }
        readEnd = base::UniqueFd(ends[0]);
        writeEnd = base::UniqueFd(ends[1]);
        gWriteEnd = writeEnd.get();
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    ~SignalPipe() {
        for (const int signal : kSignals)
            std::signal(signal, SIG_DFL);
        gWriteEnd = -1;
    }
};

std::string SignalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Reads what the handler wrote and closes the windows.
void ConnectReader(QSocketNotifier& notifier, int fd) {
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, [fd] {
        unsigned char number = 0;
        while (::read(fd, &number, 1) == 1) {
        }
        qCInfo(lcApp, "%s received: closing the window", SignalName(number).c_str());
        // As the user's close does: every window, a modal dialog ending as its Cancel would;
        // exit() then ends every event loop still running, should a window have stayed open.
        QApplication::closeAllWindows();
        QCoreApplication::exit(0);
    });
}

} // namespace

bool EndOnTerminationSignals(QCoreApplication& application) {
    static SignalPipe pipe;
    if (pipe.error != 0) {
        qCWarning(lcApp,
                  "pipe2 for the signal handlers failed: %s; SIGTERM, SIGINT and SIGHUP "
                  "keep their default action",
                  std::strerror(pipe.error));
        return false;
    }
    // One reader per application object; a later call only installs the handlers again.
    static QPointer<QSocketNotifier> notifier;
    if (!notifier || notifier->parent() != &application) {
        delete notifier;
        notifier = new QSocketNotifier(pipe.readEnd.get(), QSocketNotifier::Read, &application);
        ConnectReader(*notifier, pipe.readEnd.get());
    }

    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    // SA_RESTART: the system calls a signal interrupts go on; SA_RESETHAND: a second signal of
    // the same kind, should the program not end on the first, has its default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            qCWarning(lcApp, "sigaction for %s failed: %s", SignalName(signal).c_str(),
                      std::strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace startup
