// The program's command line, read before any display is needed: --help, --version, and the
// options Qt itself takes (-platform, -style, ...), which are passed on unchanged.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

namespace startup {

// Reads argv. --help and --version print to stdout and give 0, or 1 with a message on stderr
// when stdout cannot be written; an unknown option, or a value missing, prints the error and
// the usage to stderr and gives 2; otherwise nothing is printed and the program goes on
// (nullopt).
std::optional<int> HandleCommandLine(int argc, char* argv[]);

} // namespace startup
