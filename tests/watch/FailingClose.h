// Test helper: makes close() report a failure for the file of one name, as a network file
// system reports a deferred write error at close.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// While one lives, closing a descriptor of a file whose name (the last part of its path) begins
// with prefix really closes it and then fails with EIO. Writers that go through a temporary file
// are reached by the temporary's prefix. Only one at a time; the previous state is restored when it
// goes.
class FailingClose {
public:
    explicit FailingClose(std::string prefix);
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;
    ~FailingClose();

    int Failures() const; // how many closes failed so far
};
