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
    // The driver may outlive this path: its release reaches the path only while the path lives.
    std::weak_ptr<FramePath*> self = path->self_;
    // Two: the frame shown, and one taken before the next paint.
    if (driver.holdFrames(
            [self](const unsigned char* data) {
                if (const auto alive = self.lock())
                    (*alive)->released(data);
            },
            2))
        path->driver_ = &driver;
    else
        qCDebug(lcWindow, "the driver holds no buffer back: frames kept are copied");
    return path;
}

int FramePath::readLatest(CaptureDriver& driver, QSize fit, QImage& picture) {
    return driver.readLatestFrame([&](const RawFrame& reported) {
        return showFrame(reported, fit, picture, driver_ == &driver);
    });
}

int FramePath::show(const RawFrame& reported, QSize fit, QImage& picture) {
    return showFrame(reported, fit, picture, false);
}

int FramePath::showFrame(const RawFrame& reported, QSize fit, QImage& picture, bool inDriver) {
    RawFrame frame;
    if (int rc = checked(reported, frame))
        return rc;
    bool scaled = false;
    if (int rc = convertTaken(frame, fit, picture, scaled))
        return rc;   // a failed frame leaves the last good one kept, as the window keeps its
                     // picture
    letGo(pending_); // a newer frame than the held one
    letGo(shown_);
    shownScaled_ = scaled;
    keep(shown_, frame, inDriver, scaled);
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
        letGo(pending_);
        keep(pending_, frame, driver_ == &driver, true);
        return 0;
    });
}

int FramePath::showHeld(QSize fit, QImage& picture) {
    if (!pending_.has)
        return -EAGAIN;
    bool scaled = false;
    if (int rc = convertTaken(pending_.frame, fit, picture, scaled)) {
        letGo(pending_);
        return rc;
    }
    letGo(shown_);
    std::swap(shown_, pending_); // a copy's bytes move with its vector
    shownScaled_ = scaled;
    if (!scaled && !shown_.inDriver)
        shown_.frame.data = nullptr; // its picture is the window's: nothing to keep
    return 0;
}

// The frame into the picture, scaled where its format is scaled first.
int FramePath::convertTaken(const RawFrame& frame, QSize fit, QImage& picture, bool& scaled) {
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
    scaled = shown != full;
    return 0;
}

// Where the driver holds the frame's buffer, as it lies; else copied when its bytes are needed.
void FramePath::keep(Kept& kept, const RawFrame& frame, bool inDriver, bool needed) {
    kept.has = true;
    kept.frame = frame;
    kept.inDriver = inDriver;
    if (inDriver)
        return;
    if (!needed) {
        kept.frame.data = nullptr;
        return;
    }
    kept.copy.assign(frame.data, frame.data + frame.bytesUsed);
    kept.frame.data = kept.copy.data();
}

// A frame the path no longer needs: its held buffer back to the driver.
void FramePath::letGo(Kept& kept) {
    if (kept.has && kept.inDriver && driver_)
        driver_->giveBackFrame(kept.frame.data);
    kept.has = false;
    kept.inDriver = false;
}

// The driver takes a held buffer back: a frame that lay there and is still needed is copied.
void FramePath::released(const unsigned char* data) {
    for (Kept* kept : {&shown_, &pending_}) {
        if (!kept->has || !kept->inDriver || kept->frame.data != data)
            continue;
        keep(*kept, kept->frame, false, kept == &pending_ || shownScaled_);
    }
}

int FramePath::lastFrameAtFullSize(QImage& picture) {
    if (!shown_.has || !shownScaled_ || !shown_.frame.data || !converter_)
        return -ENODATA;
    const FrameLayout& layout = shown_.frame.layout;
    QImage full;
    if (!ensurePicture(full,
                       QSize(static_cast<int>(layout.width), static_cast<int>(layout.height))))
        return -ENOMEM;
    if (int rc = converter_->convert(shown_.frame, full))
        return rc;
    picture = std::move(full);
    return 0;
}

} // namespace capture
