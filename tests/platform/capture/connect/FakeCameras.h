// Cameras made of test code on top of FakeV4l2: each node a named camera on its own bus, with
// picture controls of every type that behave as a V4L2 driver's do.
// SPDX-License-Identifier: MIT
#pragma once

#include "tests/platform/capture/v4l2/FakeV4l2.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/videodev2.h>
#include <map>
#include <string>
#include <vector>

namespace capture::testing {

// One control as a driver lists it, its value kept per camera.
struct FakeControl {
    std::uint32_t id;
    std::uint32_t type; // V4L2_CTRL_TYPE_*
    const char* name;
    std::int64_t minimum, maximum, step, defaultValue;
    std::vector<std::string> menu;     // V4L2_CTRL_TYPE_MENU: names by index
    std::vector<std::int64_t> numbers; // V4L2_CTRL_TYPE_INTEGER_MENU: values by index
    std::uint32_t flags = 0;
};

// The class vivid puts its own controls in, which the dialog does not show: among them a button
// that unplugs the camera and an integer.
constexpr std::uint32_t kVividClass = 0x00f00000;
constexpr std::uint32_t kVividDisconnect = 0x00f0f041;
constexpr std::uint32_t kVividInteger = 0x00f0f010;

// The controls of every camera: a user class with an integer (negative values too), a boolean
// auto gain that governs the gain as vivid's does (inactive and volatile while it is on), a
// menu, an integer menu, a button, a 64-bit integer and a string; a camera class with an auto
// exposure menu that governs the exposure time as uvcvideo's does (inactive while exposure is
// not manual, writes refused with EACCES); vivid's class. Index 1 of the menus is one the driver
// skips; the auto exposure menu offers only manual and aperture priority, as most USB cameras.
inline std::vector<FakeControl> FakeControlSet() {
    return {
        {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0, {}, {}},
        {V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0, {}, {}},
        {V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1, {}, {}},
        {V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 100, {}, {}},
        {V4L2_CID_POWER_LINE_FREQUENCY,
         V4L2_CTRL_TYPE_MENU,
         "Power Line Frequency",
         0,
         2,
         1,
         2,
         {"Disabled", "", "60 Hz"},
         {}},
        {V4L2_CID_USER_BASE + 0x1000,
         V4L2_CTRL_TYPE_INTEGER_MENU,
         "Integer Menu",
         0,
         2,
         1,
         0,
         {},
         {10, 0, 30}},
        {V4L2_CID_DO_WHITE_BALANCE, V4L2_CTRL_TYPE_BUTTON, "Do White Balance", 0, 0, 0, 0, {}, {}},
        {V4L2_CID_USER_BASE + 0x1001,
         V4L2_CTRL_TYPE_INTEGER64,
         "Integer 64",
         -1000,
         1000,
         1,
         5,
         {},
         {}},
        {V4L2_CID_USER_BASE + 0x1002, V4L2_CTRL_TYPE_STRING, "Text", 0, 32, 1, 0, {}, {}},
        {V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0, {}, {}},
        {V4L2_CID_EXPOSURE_AUTO,
         V4L2_CTRL_TYPE_MENU,
         "Auto Exposure",
         0,
         3,
         1,
         V4L2_EXPOSURE_APERTURE_PRIORITY,
         {"", "Manual Mode", "", "Aperture Priority Mode"},
         {}},
        {V4L2_CID_EXPOSURE_ABSOLUTE,
         V4L2_CTRL_TYPE_INTEGER,
         "Exposure Time, Absolute",
         3,
         2047,
         1,
         156,
         {},
         {}},
        {kVividClass | 1, V4L2_CTRL_TYPE_CTRL_CLASS, "Vivid Controls", 0, 0, 0, 0, {}, {}},
        {kVividInteger, V4L2_CTRL_TYPE_INTEGER, "Integer 32 Bits", -128, 128, 1, 0, {}, {}},
        {kVividDisconnect, V4L2_CTRL_TYPE_BUTTON, "Disconnect", 0, 0, 0, 0, {}, {}},
    };
}

// The values a camera has when it is plugged in, away from the defaults as a camera left by its
// last user is: exposure manual at 300, the brightness at 12, the gain automatic. Every other
// control is at its default.
inline std::map<std::uint32_t, std::int64_t> FakeInitialValues() {
    return {{V4L2_CID_BRIGHTNESS, 12},
            {V4L2_CID_POWER_LINE_FREQUENCY, 0},
            {V4L2_CID_USER_BASE + 0x1000, 2},
            {V4L2_CID_USER_BASE + 0x1001, -300},
            {V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
            {V4L2_CID_EXPOSURE_ABSOLUTE, 300}};
}

// Wraps a FakeV4l2: answers QUERYCAP with each node's card and bus info, and the control
// ioctls from FakeControlSet(), values kept per node path (so they outlive a close, as a
// device's do); the rest goes to the wrapped fake.
class FakeCameras final : public V4l2Io {
public:
    struct Camera {
        std::string card;
        std::string busInfo;
        std::map<std::uint32_t, std::int64_t> values;
        int buttonPresses = 0;
        std::map<std::uint32_t, int> writes; // S_EXT_CTRLS asks per control, refused ones too
        int autoSteps = 0;                   // how often an auto mode moved its value
    };

    explicit FakeCameras(FakeV4l2& inner) : inner_(inner), controls_(FakeControlSet()) {}

    // Describes the camera at path (a node FakeV4l2 knows).
    void describe(const std::string& path, std::string card, std::string busInfo) {
        Camera& camera = cameras[path];
        camera.card = std::move(card);
        camera.busInfo = std::move(busInfo);
        camera.writes.clear();
        camera.buttonPresses = 0;
        for (const FakeControl& control : controls_)
            camera.values[control.id] = control.defaultValue;
        for (const auto& [id, value] : FakeInitialValues())
            camera.values[id] = value;
    }
    std::int64_t value(const std::string& path, std::uint32_t id) {
        return cameras[path].values[id];
    }

    std::map<std::string, Camera> cameras;

    int open(const char* path, int flags) override {
        const int fd = inner_.open(path, flags);
        if (fd >= 0)
            paths_[fd] = path;
        return fd;
    }
    int close(int fd) override {
        paths_.erase(fd);
        return inner_.close(fd);
    }
    int fdOpen(int fd, int flags) override { return inner_.fdOpen(fd, flags); }
    void* mmap(std::size_t length, int fd, off_t offset) override {
        return inner_.mmap(length, fd, offset);
    }
    int munmap(void* address, std::size_t length) override {
        return inner_.munmap(address, length);
    }
    std::unique_ptr<FrameConverter> createConverter(int fd) override {
        return inner_.createConverter(fd);
    }
    int kernelIoctl(int fd, unsigned long request, void* arg) override {
        return ioctl(fd, request, arg);
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        const auto path = paths_.find(fd);
        Camera* camera = nullptr;
        if (path != paths_.end()) {
            const auto it = cameras.find(path->second);
            if (it != cameras.end())
                camera = &it->second;
        }
        if (!camera)
            return inner_.ioctl(fd, request, arg);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            if (int rc = inner_.ioctl(fd, request, arg))
                return rc;
            auto* caps = static_cast<v4l2_capability*>(arg);
            std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s",
                          camera->card.c_str());
            std::snprintf(reinterpret_cast<char*>(caps->bus_info), sizeof caps->bus_info, "%s",
                          camera->busInfo.c_str());
            return 0;
        }
        case VIDIOC_QUERY_EXT_CTRL:
            return query(*camera, *static_cast<v4l2_query_ext_ctrl*>(arg));
        case VIDIOC_QUERYMENU:
            return queryMenu(*static_cast<v4l2_querymenu*>(arg));
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS: {
            auto* list = static_cast<v4l2_ext_controls*>(arg);
            for (std::uint32_t i = 0; i < list->count; ++i) {
                v4l2_ext_control& one = list->controls[i];
                const FakeControl* control = find(one.id);
                if (!control || control->type == V4L2_CTRL_TYPE_CTRL_CLASS ||
                    control->type == V4L2_CTRL_TYPE_STRING)
                    return fail(EINVAL);
                const bool is64 = control->type == V4L2_CTRL_TYPE_INTEGER64;
                if (request == VIDIOC_G_EXT_CTRLS) {
                    if (control->type == V4L2_CTRL_TYPE_BUTTON)
                        return fail(EACCES);
                    // An auto mode moves the value it governs on its own: each read finds it
                    // changed, and it stays where the auto mode left it when the mode goes.
                    if (governed(*camera, one.id))
                        camera->values[one.id] =
                            control->minimum + (40 + 7 * ++camera->autoSteps) %
                                                   (control->maximum - control->minimum + 1);
                    if (is64)
                        one.value64 = camera->values[one.id];
                    else
                        one.value = static_cast<std::int32_t>(camera->values[one.id]);
                    continue;
                }
                ++camera->writes[one.id];
                if (control->type == V4L2_CTRL_TYPE_BUTTON) {
                    ++camera->buttonPresses;
                    continue;
                }
                const std::int64_t wanted = is64 ? one.value64 : one.value;
                if (wanted < control->minimum || wanted > control->maximum ||
                    skippedMenuIndex(*control, wanted))
                    return fail(ERANGE);
                // uvcvideo refuses the exposure time while exposure is not manual; vivid takes
                // the gain while auto gain is on, and the auto mode overrides it.
                if (one.id == V4L2_CID_EXPOSURE_ABSOLUTE && governed(*camera, one.id))
                    return fail(EACCES);
                if (governed(*camera, one.id))
                    continue;
                camera->values[one.id] = wanted;
            }
            return 0;
        }
        default:
            return inner_.ioctl(fd, request, arg);
        }
    }

private:
    // Whether an auto mode sets the control now.
    static bool governed(Camera& camera, std::uint32_t id) {
        if (id == V4L2_CID_EXPOSURE_ABSOLUTE)
            return camera.values[V4L2_CID_EXPOSURE_AUTO] != V4L2_EXPOSURE_MANUAL;
        if (id == V4L2_CID_GAIN)
            return camera.values[V4L2_CID_AUTOGAIN] != 0;
        return false;
    }

    const FakeControl* find(std::uint32_t id) const {
        for (const FakeControl& control : controls_) {
            if (control.id == id)
                return &control;
        }
        return nullptr;
    }
    // A menu index the driver lists no entry for (QUERYMENU fails), which S_CTRL refuses.
    static bool skippedMenuIndex(const FakeControl& control, std::int64_t index) {
        const auto at = static_cast<std::size_t>(index);
        if (control.type == V4L2_CTRL_TYPE_MENU)
            return at >= control.menu.size() || control.menu[at].empty();
        if (control.type == V4L2_CTRL_TYPE_INTEGER_MENU)
            return at >= control.numbers.size() || at == 1;
        return false;
    }

    int query(Camera& camera, v4l2_query_ext_ctrl& query) const {
        const FakeControl* control = nullptr;
        if (query.id & V4L2_CTRL_FLAG_NEXT_CTRL) {
            const std::uint32_t after =
                query.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
            for (const FakeControl& candidate : controls_) {
                if (candidate.id > after && (!control || candidate.id < control->id))
                    control = &candidate;
            }
        } else {
            control = find(query.id);
        }
        if (!control)
            return fail(EINVAL);
        query = {};
        query.id = control->id;
        query.type = control->type;
        std::snprintf(query.name, sizeof query.name, "%s", control->name);
        query.minimum = control->minimum;
        query.maximum = control->maximum;
        query.step = static_cast<std::uint64_t>(control->step);
        query.default_value = control->defaultValue;
        query.flags = control->flags;
        if (control->type == V4L2_CTRL_TYPE_BUTTON)
            query.flags |= V4L2_CTRL_FLAG_WRITE_ONLY;
        // As uvcvideo does: the exposure time has no effect unless exposure is manual. As
        // vivid does: the gain is inactive and volatile while auto gain is on.
        if (governed(camera, control->id))
            query.flags |= V4L2_CTRL_FLAG_INACTIVE;
        if (control->id == V4L2_CID_GAIN && governed(camera, control->id))
            query.flags |= V4L2_CTRL_FLAG_VOLATILE;
        query.elem_size = control->type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
        query.elems = 1;
        return 0;
    }

    int queryMenu(v4l2_querymenu& item) const {
        const FakeControl* control = find(item.id);
        if (!control || item.index > control->maximum)
            return fail(EINVAL);
        if (control->type == V4L2_CTRL_TYPE_MENU) {
            if (item.index >= control->menu.size() || control->menu[item.index].empty())
                return fail(EINVAL);
            std::snprintf(reinterpret_cast<char*>(item.name), sizeof item.name, "%s",
                          control->menu[item.index].c_str());
            return 0;
        }
        if (control->type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            if (item.index >= control->numbers.size() || item.index == 1)
                return fail(EINVAL);
            item.value = control->numbers[item.index];
            return 0;
        }
        return fail(EINVAL);
    }

    static int fail(int error) {
        errno = error;
        return -1;
    }

    FakeV4l2& inner_;
    std::vector<FakeControl> controls_;
    std::map<int, std::string> paths_;
};

} // namespace capture::testing
