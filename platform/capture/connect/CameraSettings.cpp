// What the program remembers between runs: per camera its mode and the controls the user
// changed, and the camera last chosen; one QSettings file in the user's configuration folder.
// SPDX-License-Identifier: MIT
#include "platform/capture/connect/CameraSettings.h"

#include "base/UniqueFd.h"
#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QUtf8StringView>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace capture {

namespace {

// Written into every file: a file without it was not written by this program, or is damaged.
constexpr int kSettingsVersion = 1;

QString fourccKey(std::uint32_t fourcc) {
    return QString::fromStdString(FourccText(fourcc));
}

std::optional<std::uint32_t> parseFourcc(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return ParseFourcc(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<FrameInterval> parseInterval(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return std::nullopt;
    bool okN = false, okD = false;
    const uint numerator = parts[0].toUInt(&okN);
    const uint denominator = parts[1].toUInt(&okD);
    if (!okN || !okD)
        return std::nullopt;
    return FrameInterval{numerator, denominator};
}

// A camera id as the file holds it: text where it is valid UTF-8 (as nearly every id is, and as
// a person reads it), else its bytes, which a string would lose (the toolkit replaces a stray
// byte by U+FFFD, and the id would never match its camera again).
QVariant idValue(const std::string& id) {
    if (QUtf8StringView(id).isValidUtf8())
        return QString::fromStdString(id);
    return QByteArray::fromStdString(id);
}

std::string idFrom(const QVariant& value) {
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray().toStdString();
    return value.toString().toStdString();
}

// The home folder the password database gives the user, or empty.
QString passwordHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (std::size_t{1} << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found || !found->pw_dir)
        return {};
    const QString home = QFile::decodeName(found->pw_dir);
    return QDir::isAbsolutePath(home) ? home : QString();
}

// One camera's entry; nothing when a value does not parse.
std::optional<RememberedCamera> readCamera(QSettings& file) {
    RememberedCamera camera;
    if (file.contains(QStringLiteral("pixelFormat"))) {
        bool okW = false, okH = false;
        const auto fourcc = parseFourcc(file.value(QStringLiteral("pixelFormat")).toString());
        const uint width = file.value(QStringLiteral("width")).toUInt(&okW);
        const uint height = file.value(QStringLiteral("height")).toUInt(&okH);
        const auto interval = parseInterval(file.value(QStringLiteral("interval")).toString());
        if (!fourcc || !okW || !okH || !interval || width == 0 || height == 0)
            return std::nullopt;
        camera.format = VideoFormat{*fourcc, width, height, *interval};
    }
    file.beginGroup(QStringLiteral("controls"));
    for (const QString& key : file.childKeys()) {
        bool okId = false, okValue = false;
        const uint id = key.toUInt(&okId, 16);
        const qlonglong value = file.value(key).toLongLong(&okValue);
        if (!okId || !okValue) {
            file.endGroup();
            return std::nullopt;
        }
        camera.controls[id] = value;
    }
    file.endGroup();
    return camera;
}

} // namespace

QString CameraSettings::filePath() {
    QString base = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        // Not the toolkit's home folder: without HOME it is "/", and the settings would go to
        // /.config.
        QString home = QFile::decodeName(qgetenv("HOME"));
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            home = passwordHome();
        if (home.isEmpty()) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                qCWarning(lcSettings,
                          "no home folder (HOME and XDG_CONFIG_HOME unset, none in the password "
                          "database): settings are neither read nor saved");
            return {};
        }
        base = home + QStringLiteral("/.config");
    }
    return base + QStringLiteral("/webcam-demo/webcam-demo.conf");
}

CameraSettings CameraSettings::load() {
    CameraSettings settings;
    const QString path = filePath();
    if (path.isEmpty())
        return settings;
    const QFileInfo info(path);
    if (!info.exists())
        return settings;
    QFile probe(path);
    if (!info.isFile() || !probe.open(QIODevice::ReadOnly)) {
        qCWarning(lcSettings, "settings file %s cannot be read (%s): ignored", qUtf8Printable(path),
                  qUtf8Printable(probe.errorString()));
        return settings;
    }
    probe.close();
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError ||
        file.value(QStringLiteral("version")).toInt() != kSettingsVersion) {
        qCWarning(lcSettings,
                  "settings file %s is damaged: ignored, written afresh at the next "
                  "OK of the format dialog",
                  qUtf8Printable(path));
        return settings;
    }
    settings.lastCamera = idFrom(file.value(QStringLiteral("lastCamera")));
    const int count = file.beginReadArray(QStringLiteral("cameras"));
    for (int i = 0; i < count; ++i) {
        file.setArrayIndex(i);
        const std::string id = idFrom(file.value(QStringLiteral("id")));
        auto camera = readCamera(file);
        if (id.empty() || !camera) {
            qCWarning(lcSettings, "settings file %s: camera entry %d is damaged: ignored",
                      qUtf8Printable(path), i + 1);
            continue;
        }
        settings.cameras[id] = std::move(*camera);
    }
    file.endArray();
    qCDebug(lcSettings, "settings read from %s: %zu camera(s), last chosen \"%s\"",
            qUtf8Printable(path), settings.cameras.size(), settings.lastCamera.c_str());
    return settings;
}

bool CameraSettings::save() const {
    const QString path = filePath();
    if (path.isEmpty())
        return false; // said once by filePath()
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qCWarning(lcSettings, "settings not saved: cannot make the folder of %s",
                  qUtf8Printable(path));
        return false;
    }
    // Written afresh beside the file, then renamed over it: whatever was there (a damaged file
    // included) is replaced whole, and a failed write leaves it as it was.
    const QString fresh = path + QStringLiteral(".new");
    QFile::remove(fresh);
    {
        QSettings file(fresh, QSettings::IniFormat);
        if (!write(file)) {
            QFile::remove(fresh);
            qCWarning(lcSettings, "settings not saved: %s could not be written",
                      qUtf8Printable(fresh));
            return false;
        }
    }
    if (QFileInfo(path).isDir() || std::rename(QFile::encodeName(fresh).constData(),
                                               QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        QFile::remove(fresh);
        qCWarning(lcSettings, "settings not saved: %s cannot be replaced: %s", qUtf8Printable(path),
                  std::strerror(error ? error : EISDIR));
        return false;
    }
    qCInfo(lcSettings, "settings written to %s", qUtf8Printable(path));
    return true;
}

bool CameraSettings::update(const std::function<void(CameraSettings&)>& change) {
    const QString path = filePath();
    if (path.isEmpty())
        return false;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCWarning(lcSettings, "settings not saved: cannot make the folder %s",
                  qUtf8Printable(folder));
        return false;
    }
    // The lock is on the folder itself: no lock file to leave behind, or to find replaced by a
    // link. The toolkit's own lock covers only the write of the fresh file, not the load
    // before it, so without this a second instance's entry written between our load and our
    // rename would be lost.
    base::UniqueFd lock(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int rc = lock.isValid() ? 0 : -1;
    while (rc == 0 && ::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            rc = -1;
    }
    if (rc != 0)
        qCWarning(lcSettings, "settings folder %s cannot be locked (%s): saved without the lock",
                  qUtf8Printable(folder), std::strerror(errno));
    CameraSettings settings = load();
    change(settings);
    return settings.save();
}

bool CameraSettings::write(QSettings& file) const {
    file.setValue(QStringLiteral("version"), kSettingsVersion);
    if (!lastCamera.empty())
        file.setValue(QStringLiteral("lastCamera"), idValue(lastCamera));
    file.beginWriteArray(QStringLiteral("cameras"), static_cast<int>(cameras.size()));
    int i = 0;
    for (const auto& [id, camera] : cameras) {
        file.setArrayIndex(i++);
        file.setValue(QStringLiteral("id"), idValue(id));
        if (camera.format) {
            const VideoFormat& format = *camera.format;
            file.setValue(QStringLiteral("pixelFormat"), fourccKey(format.fourcc));
            file.setValue(QStringLiteral("width"), format.width);
            file.setValue(QStringLiteral("height"), format.height);
            file.setValue(QStringLiteral("interval"), QStringLiteral("%1/%2")
                                                          .arg(format.interval.numerator)
                                                          .arg(format.interval.denominator));
        }
        for (const auto& [control, value] : camera.controls)
            file.setValue(QStringLiteral("controls/%1").arg(control, 8, 16, QLatin1Char('0')),
                          static_cast<qlonglong>(value));
    }
    file.endArray();
    file.sync();
    return file.status() == QSettings::NoError;
}

std::optional<VideoFormat> OfferedMode(const std::vector<PixelFormatChoice>& formats,
                                       const VideoFormat& remembered) {
    for (const PixelFormatChoice& format : formats) {
        if (format.fourcc != remembered.fourcc)
            continue;
        for (const FrameSizeChoice& size : format.sizes) {
            if (size.width != remembered.width || size.height != remembered.height)
                continue;
            // A size that lists no rates takes any; else the remembered rate must be listed.
            if (size.intervals.empty())
                return VideoFormat{remembered.fourcc, remembered.width, remembered.height, {}};
            for (const FrameInterval& interval : size.intervals) {
                if (interval == remembered.interval)
                    return remembered;
            }
        }
        // The size a camera delivers for a listed one it rounds (libcamera's 636x480 for
        // 640x480), which the driver maps back: within an eighth under a listed size.
        for (const FrameSizeChoice& size : format.sizes) {
            if (remembered.width <= size.width && remembered.height <= size.height &&
                remembered.width * 8 >= size.width * 7 &&
                remembered.height * 8 >= size.height * 7 &&
                (remembered.width != size.width || remembered.height != size.height))
                return VideoFormat{remembered.fourcc, remembered.width, remembered.height, {}};
        }
    }
    return std::nullopt;
}

void RememberControls(RememberedCamera& camera, const std::set<std::uint32_t>& changed,
                      const std::vector<CameraControl>& controls) {
    if (controls.empty())
        return;
    std::map<std::uint32_t, std::int64_t> kept;
    for (const CameraControl& control : controls) {
        if (control.inactive || control.isVolatile)
            continue;
        std::optional<std::int64_t> value;
        if (changed.count(control.id)) {
            value = control.value;
        } else if (const auto it = camera.controls.find(control.id); it != camera.controls.end()) {
            value = it->second;
        }
        if (value && *value != control.defaultValue && AcceptsValue(control, *value))
            kept[control.id] = *value;
    }
    camera.controls = std::move(kept);
}

void ApplyControls(CaptureDriver& driver, const std::string& id,
                   const std::map<std::uint32_t, std::int64_t>& remembered) {
    std::vector<CameraControl> listed;
    if (int rc = driver.enumerateControls(listed)) {
        qCWarning(lcSettings, "%s: controls not listed (%s): remembered controls not applied",
                  id.c_str(), std::strerror(-rc));
        return;
    }
    const auto set = [&](std::uint32_t control, std::int64_t value) {
        if (int rc = driver.setControl(control, value))
            qCWarning(lcSettings, "%s: remembered control 0x%08x = %lld refused: %s", id.c_str(),
                      control, static_cast<long long>(value), std::strerror(-rc));
    };
    // Only what the dialog would let a user set: a hand edit, a copied file, another version
    // of the program or a driver update may have left anything here (a button that unplugs
    // the camera, an error injection, a value off the menu).
    std::vector<std::pair<std::uint32_t, std::int64_t>> values;
    for (const auto& [control, value] : remembered) {
        const CameraControl* found = FindControl(listed, control);
        if (!found || !AcceptsValue(*found, value)) {
            qCWarning(lcSettings,
                      "%s: remembered control 0x%08x = %lld skipped: %s; the next OK forgets it",
                      id.c_str(), control, static_cast<long long>(value),
                      !found ? "the camera lists no such control"
                             : "not a value this control takes");
            continue;
        }
        if (IsSwitch(*found))
            set(control, value);
        else
            values.emplace_back(control, value);
    }
    if (values.empty())
        return;
    // The switches set, the values they govern are active or not as they will stay.
    if (driver.enumerateControls(listed) != 0)
        return;
    for (const auto& [control, value] : values) {
        const CameraControl* found = FindControl(listed, control);
        if (found && (found->inactive || found->isVolatile)) {
            qCWarning(lcSettings, "%s: remembered control 0x%08x = %lld skipped: %s", id.c_str(),
                      control, static_cast<long long>(value),
                      found->inactive ? "inactive" : "it changes on its own");
            continue;
        }
        set(control, value);
    }
}

void ApplyRememberedSettings(CaptureDriver& driver) {
    const std::string& id = driver.camera().id;
    if (id.empty())
        return;
    const CameraSettings settings = CameraSettings::load();
    const auto it = settings.cameras.find(id);
    if (it == settings.cameras.end())
        return;
    const RememberedCamera& remembered = it->second;
    if (remembered.format) {
        // The Connect rule already chose a mode; the remembered one replaces it where the
        // camera still offers it.
        std::vector<PixelFormatChoice> formats;
        const int listed = driver.enumerateFormats(formats);
        const auto mode = listed == 0 ? OfferedMode(formats, *remembered.format) : std::nullopt;
        if (!mode) {
            qCInfo(lcSettings, "%s: remembered mode %s %ux%u no longer offered", id.c_str(),
                   FourccText(remembered.format->fourcc).c_str(), remembered.format->width,
                   remembered.format->height);
        } else if (!(driver.currentFormat() == *mode)) {
            if (int rc = driver.setFormat(*mode))
                qCWarning(lcSettings, "%s: remembered mode refused: %s", id.c_str(),
                          std::strerror(-rc));
        }
    }
    if (!remembered.controls.empty())
        ApplyControls(driver, id, remembered.controls);
    qCInfo(lcSettings, "%s: remembered settings applied", id.c_str());
}

} // namespace capture
