// What the program remembers between runs: per camera its mode and the controls the user
// changed, and the camera last chosen; one QSettings file in the user's configuration folder.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/CaptureDriver.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QSettings;

namespace capture {

struct RememberedCamera {
    std::optional<VideoFormat> format;              // pixel format, size and rate
    std::map<std::uint32_t, std::int64_t> controls; // only those the user changed
};

// Camera ids are kept as the backends give them, byte for byte: a card name cut inside a UTF-8
// character, or a node.name with a stray byte, is the same camera at the next start.
struct CameraSettings {
    std::string lastCamera; // the id of the camera last chosen in the dialog; empty: none
    std::map<std::string, RememberedCamera> cameras; // by camera id

    // $XDG_CONFIG_HOME/webcam-demo/webcam-demo.conf, else under $HOME/.config, else under the
    // home folder of the password database (XDG_CONFIG_HOME and HOME unset or not absolute).
    // Empty when none is known: nothing is read or saved, and a warning says so once.
    static QString filePath();
    // The file as it is. A missing file is no settings; a damaged or unreadable one is logged
    // at warning and read as no settings (the next save() writes it afresh).
    static CameraSettings load();
    // Writes the whole file (a damaged one is replaced). False, logged, when it cannot.
    bool save() const;
    // Loads the file, lets change alter it and saves it, holding a lock on the settings folder
    // all along, so that two instances saving at once keep each other's entries. False when
    // nothing was saved (logged).
    static bool update(const std::function<void(CameraSettings&)>& change);

private:
    bool write(QSettings& file) const;
};

// The remembered mode when the camera still offers exactly that, else nothing (and the Connect
// rule's mode stays).
std::optional<VideoFormat> OfferedMode(const std::vector<PixelFormatChoice>& formats,
                                       const VideoFormat& remembered);

// What the format dialog's OK leaves remembered of a camera's controls, given the controls as
// they stand at OK and those the user changed: each changed control's value, and each value
// remembered before that the camera still accepts, except where it is the default, or where the
// control is inactive or volatile now (its value is then not the user's). Ids the camera does
// not list, or lists as a button or read-only, are dropped. An empty list (the controls could
// not be read) leaves the remembered ones as they are.
void RememberControls(RememberedCamera& camera, const std::set<std::uint32_t>& changed,
                      const std::vector<CameraControl>& controls);

// Sets controls (id to value) on the driver's camera, id naming it in the log: the switches
// first, then the values, each only where the camera lists it and the dialog would let a user
// set it (AcceptsValue, and active and not volatile once the switches are set); the rest is
// skipped with a warning.
void ApplyControls(CaptureDriver& driver, const std::string& id,
                   const std::map<std::uint32_t, std::int64_t>& controls);

// Applies what is remembered for the driver's camera: its mode where still offered, then the
// controls the user changed, the switches first. Only what the camera lists and the dialog
// would let a user set is applied (AcceptsValue, and active and not volatile once the switches
// are set); the rest is skipped with a warning. Connect calls it once the driver is open.
void ApplyRememberedSettings(CaptureDriver& driver);

} // namespace capture
