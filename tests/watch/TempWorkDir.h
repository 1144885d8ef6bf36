// Test helper: a fresh temporary working directory, entered for the test and removed after it.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

// Moves the whole process into a new directory of its own, so relative paths resolve there until
// destruction returns to the remembered one.
class TempWorkDir {
public:
    TempWorkDir() : FOld(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "watch-XXXXXX").string();
        // Overwrites the six X's in place, so FPath can be taken only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
        std::filesystem::current_path(FPath);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;
    ~TempWorkDir() {
        std::error_code ignored;
        // Leaves before deleting, so the process does not stay in a removed directory; the error
        // code keeps the destructor from throwing.
        std::filesystem::current_path(FOld, ignored);
        std::filesystem::remove_all(FPath, ignored);
    }

    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FOld;
    std::filesystem::path FPath;
};
