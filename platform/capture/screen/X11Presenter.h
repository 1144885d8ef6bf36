// Shows a capture window's pictures on an X server straight from shared memory.
// SPDX-License-Identifier: MIT
#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QWidget;

namespace capture {

// The toolkit's own way to the screen repaints the widget into the window's backing store,
// copies it there and waits for the X server to answer before every paint (so that it never
// writes an image the server still reads): at 30 pictures a second that round trip and its
// wake-ups cost about as much as converting the frame. This presenter puts pictures on the
// screen the way video players do on X11: an X child window of the top-level window over the
// widget's rectangle, and two images in MIT-SHM shared memory used in turn, each written only
// once the server has answered a request sent after its last put (looked at without waiting).
//
// While it is shown, its window covers the widget: the widget's own painting goes on (the
// watch renders it) but does not show. hide() gives the rectangle back to the widget.
class X11Presenter {
public:
    // Paints one picture over the whole of image: the widget's size in device pixels, its
    // device pixel ratio the widget's.
    using Paint = std::function<void(QImage& image)>;

    // nullptr where it cannot run: another platform than X11, a display without MIT-SHM (a
    // remote one) or whose pixels are not 32-bit little-endian xRGB.
    static std::unique_ptr<X11Presenter> create(QWidget& widget);
    ~X11Presenter();
    X11Presenter(const X11Presenter&) = delete;
    X11Presenter& operator=(const X11Presenter&) = delete;

    // Paints the next picture and puts it on the screen, mapping the window first when it is
    // hidden. When the server has not read either image yet (it is stalled) the picture is
    // skipped: true, nothing waits. false when the presenter can no longer show anything (its
    // images could not be made, the widget's top-level window changed): the caller goes back to
    // the toolkit's painting and drops the presenter.
    bool present(const Paint& paint);
    // Unmaps the window: what the toolkit painted under it shows again.
    void hide();
    bool isShown() const { return shown_; }
    std::uint64_t picturesPut() const { return put_; }
    std::uint64_t picturesSkipped() const { return skipped_; }

    struct Connection;
    struct Image;

private:
    X11Presenter(QWidget& widget, std::unique_ptr<Connection> connection);
    bool place();
    bool makeImages(QSize pixels);
    void putImage(Image& image, bool askNow = false);
    void ask();
    void collectAnswers();
    bool isFree(const Image& image) const;
    void reputLast();

    class ExposeFilter;

    QWidget& widget_;
    std::unique_ptr<Connection> x_;
    std::unique_ptr<ExposeFilter> exposeFilter_;
    std::unique_ptr<Image> images_[2];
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
};

} // namespace capture
