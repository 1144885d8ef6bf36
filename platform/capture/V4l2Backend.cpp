// The V4L2 cameras: the video-capture nodes under /dev, in the order of their numbers.
// SPDX-License-Identifier: MIT
#include "platform/capture/V4l2Backend.h"

#include "platform/capture/V4l2Driver.h"
#include "platform/capture/V4l2Handles.h"
#include "platform/capture/V4l2Io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <optional>
#include <string_view>

namespace capture {

namespace {

// Finds cameras by scanning a folder for videoN names, sorting them by number and probing each by
// opening it. ListVideoNodes scans, isCamera probes, and V4l2Backend joins the two in cameras(),
// then passes a chosen entry's key to OpenV4l2Node in open(). Nothing is cached here, so each
// listing reads the folder and opens the nodes again.
std::optional<unsigned> videoNodeNumber(const char* name) {
    const std::string_view text(name);
    constexpr std::string_view prefix = "video";
    if (!text.starts_with(prefix) || text.size() == prefix.size())
        return std::nullopt;
    unsigned number = 0;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, number);
    // from_chars stops at the first non-digit, so "video1a" leaves end short of last and is
    // refused; a number too large for unsigned sets ec instead.
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return number;
}

// Whether the node at path is a camera: a video-capture node, or one held elsewhere.
bool isCamera(const std::string& path) {
    UniqueFd fd(CurrentV4l2Io().open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid()) {
        // Saved first, because the logging below may itself change errno before the EBUSY test.
        const int error = errno;
        qCDebug(lcV4l2, "open %s failed: %s%s", path.c_str(), qUtf8Printable(ErrnoText(error)),
                error == EBUSY ? "; counted as a camera" : "");
        return error == EBUSY;
    }
    const auto caps = NodeCapabilities(fd.get());
    // Capabilities that could not be read count as no camera.
    return caps && (*caps & V4L2_CAP_VIDEO_CAPTURE);
}

class V4l2Backend final : public CameraBackend {
public:
    explicit V4l2Backend(std::string dir) : dir_(std::move(dir)) {}

    const char* name() const override { return "v4l2"; }

    std::vector<CameraInfo> cameras() override {
        std::vector<CameraInfo> found;
        for (const std::string& node : ListVideoNodes(dir_)) {
            if (isCamera(node))
                found.push_back({node, node});
        }
        return found;
    }

    std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int width, int height,
                                        int* error) override {
        return OpenV4l2Node(camera.key, width, height, error);
    }

private:
    std::string dir_;
};

} // namespace

std::vector<std::string> ListVideoNodes(const std::string& dir) {
    std::vector<std::pair<unsigned, std::string>> found;
    // A folder that cannot be opened gives an empty list, not an error.
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(handle)) {
            if (auto number = videoNodeNumber(entry->d_name))
                found.emplace_back(*number, dir + "/" + entry->d_name);
        }
        ::closedir(handle);
    }
    // Pairs compare by number first, so video2 comes before video10; sorting the paths as text
    // would put video10 first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    nodes.reserve(found.size());
    for (auto& [number, path] : found)
        nodes.push_back(std::move(path));
    return nodes;
}

std::unique_ptr<CameraBackend> MakeV4l2Backend(const std::string& dir) {
    return std::make_unique<V4l2Backend>(dir);
}

} // namespace capture
