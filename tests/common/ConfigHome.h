// Test helper: XDG_CONFIG_HOME set to a fresh folder while it lives, so the program's settings
// file is written there and never read from, or into, the user's own configuration; the
// previous value comes back after.
// SPDX-License-Identifier: MIT
#pragma once

#include "tests/common/TempDir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class ScopedConfigHome {
public:
    ScopedConfigHome() {
        if (const char* value = std::getenv("XDG_CONFIG_HOME"))
            previous_ = value;
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (previous_)
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_{"webcam-config"};
    std::optional<std::string> previous_;
};

// A dialog's OK writes the camera's settings, which every later Connect would apply: with this
// listener each test starts with none, and the user's own are never read or written.
class FreshConfigHome : public ::testing::EmptyTestEventListener {
public:
    FreshConfigHome() {
        const char* value = std::getenv("XDG_CONFIG_HOME");
        original() = value ? value : "";
    }
    // XDG_CONFIG_HOME as the process found it (a session's own, which the daemons a test
    // starts again need); empty when it was unset.
    static std::string& original() {
        static std::string value;
        return value;
    }

private:
    void OnTestStart(const ::testing::TestInfo&) override {
        home_ = std::make_unique<ScopedConfigHome>();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { home_.reset(); }
    std::unique_ptr<ScopedConfigHome> home_;
};

} // namespace testing_support
