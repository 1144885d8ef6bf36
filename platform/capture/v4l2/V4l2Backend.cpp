// The V4L2 cameras: the video-capture nodes under /dev, in the order of their numbers.
// SPDX-License-Identifier: MIT
#include "platform/capture/v4l2/V4l2Backend.h"

#include "platform/capture/v4l2/V4l2Driver.h"
#include "platform/capture/v4l2/V4l2Handles.h"
#include "platform/capture/v4l2/V4l2Io.h"

#include "base/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/videodev2.h>
#include <optional>
#include <string_view>
#include <sys/inotify.h>
#include <tuple>
#include <unistd.h>

namespace capture {

namespace {

// The nodes dir/videoN with their numbers N, in numeric order.
std::vector<std::pair<unsigned, std::string>> numberedVideoNodes(const std::string& dir);

std::optional<unsigned> videoNodeNumber(const char* name) {
    const std::string_view text(name);
    constexpr std::string_view prefix = "video";
    if (!text.starts_with(prefix) || text.size() == prefix.size())
        return std::nullopt;
    unsigned number = 0;
    const char* first = text.data() + prefix.size();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || end != last)
        return std::nullopt;
    return number;
}

// One line of a sysfs attribute (getline drops its newline), without trailing blanks; empty
// when it cannot be read.
std::string readAttribute(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// A node as listed: a camera or not, and what identifies it.
struct ListedNode {
    bool camera = false;
    CameraInfo info;
    std::string busInfo; // empty when the node could not be opened (held elsewhere)
    unsigned number = 0;
};

// Whether the node at path is a camera (a video-capture node, or one held elsewhere), with
// its card name and bus info.
ListedNode listNode(const std::string& path, unsigned number, const std::string& sysfs) {
    ListedNode node;
    node.number = number;
    node.info.key = path;
    UniqueFd fd(CurrentV4l2Io().open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isValid()) {
        const int error = errno;
        qCDebug(lcV4l2, "open %s failed: %s%s", path.c_str(), qUtf8Printable(ErrnoText(error)),
                error == EBUSY ? "; counted as a camera" : "");
        node.camera = error == EBUSY;
        // Its name as the kernel gives it; no bus info without the device.
        std::string card =
            readAttribute(sysfs + "/class/video4linux/video" + std::to_string(number) + "/name");
        node.info.label = card.empty() ? path : card + " (" + path + ")";
        node.info.id = "v4l2:" + path;
        return node;
    }
    const auto caps = NodeCapabilities(fd.get());
    node.camera = caps && (*caps & V4L2_CAP_VIDEO_CAPTURE);
    v4l2_capability cap = {};
    if (!node.camera || KernelIoctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0)
        return node;
    const std::string card = FixedText(cap.card);
    node.busInfo = FixedText(cap.bus_info);
    node.info.label = card + " (" + path + ")";
    node.info.id =
        V4l2CameraId(node.busInfo, card, UsbSerial(sysfs, "video" + std::to_string(number)));
    return node;
}

// The device folder watched with inotify: the kernel (devtmpfs) creates a node when a camera
// comes, and udev changes its owner and mode after; either may be the moment it opens.
class V4l2NodeWatch final : public CameraWatch {
public:
    explicit V4l2NodeWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const override { return fd_.get(); }

    bool takeEvents() override {
        bool camera = false;
        // Aligned as inotify_event: the kernel writes whole events into it.
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n <= 0)
                break; // EAGAIN: all read
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->mask & IN_Q_OVERFLOW)
                    camera = true; // events were lost: any may have been a camera's
                else if (event->len > 0 && videoNodeNumber(event->name))
                    camera = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return camera;
    }

private:
    base::UniqueFd fd_;
};

class V4l2Backend final : public CameraBackend {
public:
    V4l2Backend(std::string dir, std::string sysfs)
        : dir_(std::move(dir)), sysfs_(std::move(sysfs)) {}

    const char* name() const override { return "v4l2"; }

    std::vector<CameraInfo> cameras() override {
        std::vector<ListedNode> found;
        for (const auto& [number, node] : numberedVideoNodes(dir_)) {
            ListedNode listed = listNode(node, number, sysfs_);
            if (listed.camera)
                found.push_back(std::move(listed));
        }
        // By the camera's bus path, its identity, then the node number: a replug may give a
        // camera another node number, never another place in this order. A node held
        // elsewhere has no bus info and keeps its place in the numeric order; the others are
        // ordered among the places they hold (one comparison for all would not be an order:
        // a held node would sit between cameras that compare by bus).
        std::vector<std::size_t> places;
        std::vector<ListedNode> known;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (!found[i].busInfo.empty()) {
                places.push_back(i);
                known.push_back(std::move(found[i]));
            }
        }
        std::sort(known.begin(), known.end(), [](const ListedNode& a, const ListedNode& b) {
            return std::tie(a.busInfo, a.info.id, a.number) <
                   std::tie(b.busInfo, b.info.id, b.number);
        });
        for (std::size_t k = 0; k < places.size(); ++k)
            found[places[k]] = std::move(known[k]);
        std::vector<CameraInfo> cameras;
        for (ListedNode& node : found)
            cameras.push_back(std::move(node.info));
        return cameras;
    }

    std::unique_ptr<CaptureDriver> open(const CameraInfo& camera, int width, int height,
                                        int* error) override {
        return OpenV4l2Node(camera.key, width, height, error);
    }

    std::unique_ptr<CameraWatch> watch() override {
        base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd.isValid() ||
            ::inotify_add_watch(fd.get(), dir_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
            qCWarning(lcV4l2, "cannot watch %s for cameras: %s", dir_.c_str(),
                      qUtf8Printable(ErrnoText(errno)));
            return nullptr;
        }
        return std::make_unique<V4l2NodeWatch>(std::move(fd));
    }

private:
    std::string dir_;
    std::string sysfs_;
};

std::vector<std::pair<unsigned, std::string>> numberedVideoNodes(const std::string& dir) {
    std::vector<std::pair<unsigned, std::string>> found;
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(handle)) {
            if (auto number = videoNodeNumber(entry->d_name))
                found.emplace_back(*number, dir + "/" + entry->d_name);
        }
        ::closedir(handle);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

std::vector<std::string> ListVideoNodes(const std::string& dir) {
    std::vector<std::string> nodes;
    for (auto& [number, path] : numberedVideoNodes(dir))
        nodes.push_back(std::move(path));
    return nodes;
}

std::string V4l2CameraId(const std::string& busInfo, const std::string& card,
                         const std::string& serial) {
    std::string id = "v4l2:" + busInfo + "|" + card;
    if (!serial.empty())
        id += "|" + serial;
    return id;
}

std::string UsbSerial(const std::string& sysfs, const std::string& nodeName) {
    // The node's device is a USB interface (1-1:1.0); its parent, the USB device, has the
    // serial. A camera on another bus has neither.
    std::error_code error;
    const std::filesystem::path device = std::filesystem::canonical(
        std::filesystem::path(sysfs) / "class/video4linux" / nodeName / "device", error);
    if (error)
        return {};
    for (const std::filesystem::path& dir : {device, device.parent_path()}) {
        if (std::filesystem::exists(dir / "idVendor", error) ||
            std::filesystem::exists(dir / "serial", error)) {
            return readAttribute((dir / "serial").string());
        }
    }
    return {};
}

std::unique_ptr<CameraBackend> MakeV4l2Backend(const std::string& dir, const std::string& sysfs) {
    return std::make_unique<V4l2Backend>(dir, sysfs);
}

} // namespace capture
