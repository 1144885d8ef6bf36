// Test helper: a fresh temporary folder (mkdtemp, so no name to guess), removed after the test;
// TempWorkDir also makes it the working directory for the test's duration.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "webcam-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TempWorkDir : public TempDir {
public:
    TempWorkDir() : TempDir("webcam-workdir"), old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path());
    }
    ~TempWorkDir() {
        // Back before the folder goes: removing the working directory would strand the process.
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
    }

private:
    std::filesystem::path old_;
};

} // namespace testing_support
