// Shows a capture window's pictures on an X server straight from shared memory.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/screen/Presenter.h"

#include <QImage>
#include <QRect>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <memory>

class QWidget;

namespace capture {

class ScaledPicture;

// The toolkit's own way to the screen repaints the widget into the window's backing store,
// copies it there and waits for the X server to answer before every paint (so that it never
// writes an image the server still reads): at 30 pictures a second that round trip and its
// wake-ups cost about as much as converting the frame. This presenter puts a preview's
// pictures on the screen the way video players do on X11: an X child window of the top-level
// window over the widget's rectangle, and two images in MIT-SHM shared memory used in turn,
// each written only once the server has answered a request sent after its last put (looked
// at without waiting).
//
// While it is shown, its window covers the widget: the widget's own painting goes on (the
// watch renders it) but does not show. Outside a preview (a grabbed frame), while the widget
// is hidden and once its window can no longer follow the widget, pictures go through the
// widget's painting, its window unmapped.
class X11Presenter final : public Presenter {
public:
    // nullptr where it cannot run: another platform than X11, a display without MIT-SHM, one
    // that cannot attach this machine's memory (a remote one), or whose pixels are not 32-bit
    // little-endian xRGB. painting paints each picture into the images.
    static std::unique_ptr<X11Presenter> create(QWidget& widget, ScaledPicture& painting);
    ~X11Presenter() override;
    X11Presenter(const X11Presenter&) = delete;
    X11Presenter& operator=(const X11Presenter&) = delete;

    void start() override;
    // A preview's picture is painted into the next image and put on the screen, the window
    // mapped first when it is hidden. When the server has not read either image yet (it is
    // stalled) the picture is skipped and nothing waits; the newest skipped picture is put
    // once the server has read one, unless a newer picture came first.
    void present(const QImage& picture) override;
    // The widget is repainted first, so that the unmapped window uncovers the current picture.
    void stop() override;
    // Unmaps the window: what the toolkit painted under it shows again.
    void hide() override;

    bool isShown() const { return shown_; }
    std::uint64_t picturesPut() const { return put_; }
    std::uint64_t picturesSkipped() const { return skipped_; }

    struct Connection;
    struct Image;

private:
    X11Presenter(QWidget& widget, ScaledPicture& painting, std::unique_ptr<Connection> connection);
    bool put(const QImage& picture);
    void giveBack();
    void release();
    bool place();
    bool makeImages(QSize pixels);
    void putImage(Image& image, bool askNow = false);
    void ask();
    void collectAnswers();
    bool isFree(const Image& image) const;
    void reputLast();
    void keepSkipped(const QImage& picture);
    void putSkipped();
    void forgetSkipped();

    class ExposeFilter;

    QWidget& widget_;
    ScaledPicture& painting_;
    std::unique_ptr<Connection> x_; // gone once pictures can no longer go this way
    std::unique_ptr<ExposeFilter> exposeFilter_;
    std::unique_ptr<Image> images_[2];
    bool live_ = false;              // between start() and stop()
    int last_ = -1;                  // the image put last
    std::deque<unsigned int> asked_; // requests sent after puts whose answers have not come
    unsigned int answeredUpTo_ = 0;  // the last of them answered: every put before it is done
    bool anyAnswered_ = false;
    unsigned int lastPut_ = 0;
    std::uint64_t puts_ = 0;
    QRect placed_; // the window's geometry in the parent's device pixels
    bool shown_ = false;
    std::uint64_t put_ = 0;
    std::uint64_t skipped_ = 0;
    // The newest picture skipped while the server was behind, put again from retry_ (backing
    // off while the server stays stalled) so that the last picture before a pause in the
    // frames is not lost; null when none waits.
    QImage skippedPicture_;
    QTimer retry_;
    int retryMs_ = 0;
};

} // namespace capture
