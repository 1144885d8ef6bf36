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
    return std::make_unique<FramePath>(std::move(converter));
}

int FramePath::readLatest(CaptureDriver& driver, QSize fit, QImage& picture) {
    return driver.readLatestFrame([&](const RawFrame& frame) { return show(frame, fit, picture); });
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
        held_.assign(frame.data, frame.data + frame.bytesUsed);
        heldLayout_ = frame.layout;
        hasHeld_ = true;
        return 0;
    });
}

int FramePath::showHeld(QSize fit, QImage& picture) {
    if (!hasHeld_)
        return -EAGAIN;
    hasHeld_ = false;
    return show({heldLayout_, held_.data(), held_.size()}, fit, picture);
}

int FramePath::show(const RawFrame& reported, QSize fit, QImage& picture) {
    if (reported.data != held_.data())
        hasHeld_ = false; // a newer frame than the held one
    RawFrame frame;
    if (int rc = checked(reported, frame))
        return rc;
    const FrameLayout& layout = frame.layout;
    const QSize full(static_cast<int>(layout.width), static_cast<int>(layout.height));
    QSize shown = full;
    if (FrameConverter::scalesBeforeConverting(layout.fourcc))
        shown = FittedSize(full, fit);
    else if (IsCompressedFormat(layout.fourcc))
        shown = JpegSizeToCover(full, FittedSize(full, fit));
    if (!ensurePicture(picture, shown))
        return -ENOMEM;
    // A packed 4:2:2 frame shown scaled is unpacked whole on its way: the converter hands those
    // planes over as the frame to keep, which saves a copy of the frame each time.
    const bool scaled = shown != full;
    KeptFrame* planes = scaled && FrameConverter::unpacksToPlanes(layout.fourcc) ? &kept_ : nullptr;
    if (int rc = converter_->convert(frame, picture, planes))
        return rc; // a failed frame leaves the last good one kept, as the window keeps its picture
    hasKept_ = scaled;
    if (!scaled || planes)
        return 0;
    // The frame's own bytes, for a picture at full size when one is asked for; a held frame's
    // change hands.
    if (frame.data == held_.data())
        kept_.bytes.swap(held_);
    else
        kept_.bytes.assign(frame.data, frame.data + frame.bytesUsed);
    kept_.layout = frame.layout;
    return 0;
}

int FramePath::lastFrameAtFullSize(QImage& picture) {
    if (!hasKept_ || !converter_)
        return -ENODATA;
    const FrameLayout& layout = kept_.layout;
    QImage full;
    if (!ensurePicture(full,
                       QSize(static_cast<int>(layout.width), static_cast<int>(layout.height))))
        return -ENOMEM;
    if (int rc = converter_->convert(kept_.frame(), full))
        return rc;
    picture = std::move(full);
    return 0;
}

} // namespace capture
