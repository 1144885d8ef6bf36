// Test helper: makes close() report a failure for the file of one name, as a network file
// system reports a deferred write error at close.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// While one lives, closing a descriptor of a file whose path ends in "/" + name really closes
// it and then fails with EIO. Only one at a time; the previous state is restored when it goes.
class FailingClose {
public:
    explicit FailingClose(std::string name);
    FailingClose(const FailingClose&) = delete;
    FailingClose& operator=(const FailingClose&) = delete;
    ~FailingClose();

    int Failures() const; // how many closes failed so far
};
