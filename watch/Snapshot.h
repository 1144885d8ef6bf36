// Snapshot files of the motion watch: the time-based name and the JPEG writer.
// SPDX-License-Identifier: MIT
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

namespace watch {

class Frame;

// Raised when a snapshot cannot be written; what() is the message shown to the user, Name()
// the file name the writer tried last (empty when no file was involved).
class SnapshotError : public std::runtime_error {
public:
    explicit SnapshotError(const std::string& message, std::string name = {})
        : std::runtime_error(message), FName(std::move(name)) {}
    const std::string& Name() const { return FName; }

private:
    std::string FName;
};

// "YYYYmmDD HHMMSS.jpg", or "YYYYmmDD.jpg" at exactly 00:00:00.
std::string SnapshotName(const std::tm& localTime);

// name with a counter before its extension: ("20261225 031600.jpg", 2) gives
// "20261225 031600-2.jpg"; a counter below 2 gives name itself.
std::string CountedName(const std::string& name, int counter);

// Writes frame as a JPEG file called name, relative to the working directory, and returns the
// name it was given. An existing regular file is never replaced: the snapshot then takes the
// first free CountedName(name, 2, 3, ...). The picture is written, and flushed to the disk, in a
// file that takes its name only once complete, so the name never holds a partial file: an
// unnamed file in name's folder where the file system allows (nothing is left when the process
// dies halfway), else a hidden temporary file beside it. A name taken
// by anything that is not a regular file (a link, a pipe, a folder) is an error, as is any
// failure to write. Throws SnapshotError on failure; nothing it made is left behind then.
std::string SaveSnapshot(const Frame& frame, const std::string& name);

// Removes the hidden temporary files that SaveSnapshot left in folder when its process was
// killed halfway on a file system without unnamed files: those of its naming pattern, regular
// files, whose process no longer runs. Returns how many went; a folder that cannot be read
// gives 0.
int RemoveStaleSnapshotTemporaries(const std::string& folder);

} // namespace watch
