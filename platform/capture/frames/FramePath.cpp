// The one frame path of a capture window: a driver's raw frame into the picture the window shows.
// SPDX-License-Identifier: MIT
#include "platform/capture/frames/FramePath.h"

#include "platform/capture/driver/FormatText.h"
#include "platform/capture/driver/Logging.h"
#include "platform/capture/frames/FrameConverter.h"
#include "platform/capture/frames/JpegDecoder.h"

#include <cerrno>

namespace capture {

namespace {

bool ensurePicture(QImage& picture, QSize size) {
    if (picture.size() == size && picture.format() == kPictureFormat)
        return true;
    picture = QImage(size, kPictureFormat);
    return !picture.isNull();
}

} // namespace

QSize JpegSizeToCover(QSize frame, QSize cover) {
    const int eighths =
        JpegScaleToCover(frame.width(), frame.height(), cover.width(), cover.height());
    return {JpegScaledLength(frame.width(), eighths), JpegScaledLength(frame.height(), eighths)};
}

QSize FittedSize(QSize frame, QSize fit) {
    if (fit.isEmpty() || (frame.width() <= fit.width() && frame.height() <= fit.height()))
        return frame;
    return frame.scaled(fit, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

FramePath::FramePath(std::unique_ptr<FrameConverter> converter)
    : converter_(std::move(converter)) {}

FramePath::~FramePath() = default;

std::unique_ptr<FramePath> FramePath::forDriver(CaptureDriver& driver) {
    auto converter = driver.makeConverter();
    if (!converter)
        return nullptr;
    auto path = std::make_unique<FramePath>(std::move(converter));
    path->self_ = std::make_shared<FramePath*>(path.get());
    // The driver may outlive this path (or the other way round): its release reaches the path
    // only while the path lives.
    std::weak_ptr<FramePath*> self = path->self_;
    path->driverHolds_ = driver.holdNewestFrame([self](const unsigned char* data) {
        if (const auto alive = self.lock())
            (*alive)->released(data);
    });
    if (!path->driverHolds_)
        qCDebug(lcWindow, "the driver holds no buffer back: the newest frame is copied");
    return path;
}

int FramePath::readLatest(CaptureDriver& driver, QSize fit, QImage& picture) {
    return driver.readLatestFrame([&](const RawFrame& reported) {
        RawFrame frame;
        if (int rc = checked(reported, frame))
            return rc;
        if (int rc = convertTaken(frame, fit, picture))
            return rc; // a failed frame leaves the last good one kept, as the window keeps its
                       // picture
        take(frame, driverHolds_);
        return 0;
    });
}

int FramePath::show(const RawFrame& reported, QSize fit, QImage& picture) {
    RawFrame frame;
    if (int rc = checked(reported, frame))
        return rc;
    if (int rc = convertTaken(frame, fit, picture))
        return rc;
    take(frame, false);
    return 0;
}

// A layout its format cannot have (rows shorter than its pixels, a frame shorter than its
// rows) never reaches a converter; a stride of 0 becomes the packed one, which libv4lconvert
// would otherwise take literally. 0 with frame set to what the converter is given, or -EBADMSG.
int FramePath::checked(const RawFrame& reported, RawFrame& frame) {
    frame = reported;
    const FrameLayout& layout = frame.layout;
    if (!converter_ || !frame.data || layout.width == 0 || layout.height == 0 ||
        layout.width > 16384 || layout.height > 16384)
        return -EBADMSG;
    if (HasPixelLayout(layout.fourcc)) {
        const auto bytes = LayoutOf(layout);
        if (!bytes || frame.bytesUsed < bytes->bytes) {
            qCDebug(lcWindow,
                    "a %s frame of %ux%u, %u bytes a line, %zu bytes: not a layout its "
                    "format can have",
                    FourccText(layout.fourcc).c_str(), layout.width, layout.height,
                    layout.bytesPerLine, frame.bytesUsed);
            return -EBADMSG;
        }
        frame.layout.bytesPerLine = static_cast<std::uint32_t>(bytes->plane[0].stride);
        frame.bytesUsed = bytes->bytes;
    } else if (!IsCompressedFormat(layout.fourcc) && !FrameConverter::canShow(layout.fourcc)) {
        qCDebug(lcWindow, "a %s frame: no conversion to a picture",
                FourccText(layout.fourcc).c_str());
        return -EBADMSG;
    }
    return 0;
}

int FramePath::hold(CaptureDriver& driver) {
    return driver.readLatestFrame([&](const RawFrame& reported) {
        RawFrame frame;
        if (int rc = checked(reported, frame))
            return rc;
        newestShown_ = false;
        take(frame, driverHolds_);
        return 0;
    });
}

int FramePath::showHeld(QSize fit, QImage& picture) {
    if (!hasNewest_ || newestShown_)
        return -EAGAIN;
    if (int rc = convertTaken(newest_, fit, picture)) {
        hasNewest_ = false; // it cannot be converted at full size either
        return rc;
    }
    return 0;
}

// The frame into the picture, scaled where its format is scaled first; records how it was shown.
int FramePath::convertTaken(const RawFrame& frame, QSize fit, QImage& picture) {
    const FrameLayout& layout = frame.layout;
    const QSize full(static_cast<int>(layout.width), static_cast<int>(layout.height));
    QSize shown = full;
    if (FrameConverter::scalesBeforeConverting(layout.fourcc))
        shown = FittedSize(full, fit);
    else if (IsCompressedFormat(layout.fourcc))
        shown = JpegSizeToCover(full, FittedSize(full, fit));
    if (!ensurePicture(picture, shown))
        return -ENOMEM;
    if (int rc = converter_->convert(frame, picture))
        return rc;
    newestShown_ = true;
    newestShownScaled_ = shown != full;
    return 0;
}

// The frame becomes the newest: where the driver holds its buffer, as it lies; else copied when
// Save DIB could ask for it (it was shown scaled, or not yet shown).
void FramePath::take(const RawFrame& frame, bool inDriversBuffer) {
    hasNewest_ = true;
    newest_ = frame;
    newestCopied_ = !inDriversBuffer;
    if (inDriversBuffer || frame.data == copy_.data())
        return;
    if (newestShown_ && !newestShownScaled_) {
        newest_.data = nullptr; // its picture is the window's: nothing to keep
        return;
    }
    copy_.assign(frame.data, frame.data + frame.bytesUsed);
    newest_.data = copy_.data();
}

// The driver gives a buffer back: the newest frame, if it lay there and may still be asked for,
// is copied first.
void FramePath::released(const unsigned char* data) {
    if (!hasNewest_ || newestCopied_ || newest_.data != data)
        return;
    newestCopied_ = true;
    if (newestShown_ && !newestShownScaled_) {
        newest_.data = nullptr;
        return;
    }
    copy_.assign(data, data + newest_.bytesUsed);
    newest_.data = copy_.data();
}

int FramePath::lastFrameAtFullSize(QImage& picture) {
    if (!hasNewest_ || !converter_ || !newest_.data || (newestShown_ && !newestShownScaled_))
        return -ENODATA;
    const FrameLayout& layout = newest_.layout;
    QImage full;
    if (!ensurePicture(full,
                       QSize(static_cast<int>(layout.width), static_cast<int>(layout.height))))
        return -ENOMEM;
    if (int rc = converter_->convert(newest_, full))
        return rc;
    picture = std::move(full);
    return 0;
}

} // namespace capture
