// Snapshot files of the motion watch: the time-based name and the JPEG writer.
// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>

class Frame;

// Raised when a snapshot cannot be written; what() is the message shown to the user.
class SnapshotError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "YYYYmmDD HHMMSS.jpg", or "YYYYmmDD.jpg" at exactly 00:00:00.
std::string SnapshotName(const std::tm& localTime);

// Writes frame as a JPEG file called name, relative to the working directory.
// Throws SnapshotError on failure.
void SaveSnapshot(const Frame& frame, const std::string& name);
