// What the program remembers between runs: per camera its mode and the controls the user
// changed, and the camera last chosen; one QSettings file in the user's configuration folder.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"

#include <QString>

class QSettings;
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capture {

struct RememberedCamera {
    std::optional<VideoFormat> format;              // pixel format, size and rate
    std::map<std::uint32_t, std::int64_t> controls; // only those the user changed
};

struct CameraSettings {
    std::string lastCamera; // the id of the camera last chosen in the dialog; empty: none
    std::map<std::string, RememberedCamera> cameras; // by camera id

    // $XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf ($HOME/.config when XDG_CONFIG_HOME is unset
    // or not absolute).
    static QString filePath();
    // The file as it is. A missing file is no settings; a damaged or unreadable one is logged
    // at warning and read as no settings (the next save() writes it afresh).
    static CameraSettings load();
    // Writes the whole file (a damaged one is replaced). False, logged, when it cannot.
    bool save() const;

private:
    bool write(QSettings& file) const;
};

// The remembered mode when the camera still offers exactly that, else nothing (and the Connect
// rule's mode stays).
std::optional<VideoFormat> OfferedMode(const std::vector<PixelFormatChoice>& formats,
                                       const VideoFormat& remembered);

// Applies what is remembered for the driver's camera: its mode where still offered, then the
// controls the user changed. Connect calls it once the driver is open.
void ApplyRememberedSettings(CaptureDriver& driver);

} // namespace capture
