// Ending the program on a termination signal the way a closed window ends it.
// SPDX-License-Identifier: MIT
#pragma once

class QCoreApplication;

namespace startup {

// From here on SIGTERM, SIGINT and SIGHUP end the program as closing its window does: every
// window is closed (an open dialog as Cancel would end it), the event loop returns and
// exec() gives 0. The handler only writes the signal's number into a pipe; the event loop reads
// it, so no Qt call runs inside the handler and a snapshot being written is finished first.
// A second such signal, while the first is still being handled, ends the process at once.
// Call once, after the application object is made; returns false (logged) when the pipe or a
// handler cannot be set up, and the signals then keep their default action.
bool EndOnTerminationSignals(QCoreApplication& application);

} // namespace startup
