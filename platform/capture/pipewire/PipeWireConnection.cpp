// One connection to the user's PipeWire daemon, run on a loop that the caller iterates in its
// own thread: the objects it announces, round trips with a bound, and the loss of the daemon.
// SPDX-License-Identifier: MIT
#include "platform/capture/pipewire/PipeWireConnection.h"

#include <QElapsedTimer>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pipewire/pipewire.h>
#include <string>
#include <sys/stat.h>

namespace capture {

namespace {

// Where libpipewire would connect: PIPEWIRE_REMOTE (a path, or a name in the runtime folder),
// else "pipewire-0" in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE.
std::string socketPath() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name.front() == '/')
        return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
        const char* dir = std::getenv(variable);
        if (dir && *dir)
            return std::string(dir) + "/" + name;
    }
    return {};
}

} // namespace

bool PipeWireSocketExists() {
    const std::string path = socketPath();
    struct stat status = {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

struct PipeWireConnection::Impl {
    PipeWireConnection* self = nullptr;
    spa_hook coreListener = {};
    spa_hook registryListener = {};
    pw_core_events coreEvents = {};
    pw_registry_events registryEvents = {};

    static void onDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data)->self;
        if (id == PW_ID_CORE && seq > self->lastDone_)
            self->lastDone_ = seq;
    }

    static void onError(void* data, std::uint32_t id, int seq, int res, const char* message) {
        auto* self = static_cast<Impl*>(data)->self;
        // The connection itself failing ends it (EPIPE: the daemon went away). Other errors the
        // core reports (a request about an object that has just gone, say) leave it standing.
        const bool fatal =
            id == PW_ID_CORE && (res == -EPIPE || res == -ECONNRESET || res == -ENOTCONN);
        if (fatal && !self->lost_)
            qCWarning(lcPipeWire, "connection to the PipeWire daemon lost: %s (%s)",
                      std::strerror(-res), message ? message : "");
        else if (!fatal)
            qCDebug(lcPipeWire, "core error: object %u seq %d: %s (%s)", id, seq,
                    std::strerror(-res), message ? message : "");
        if (fatal)
            self->lost_ = true;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        auto* self = static_cast<Impl*>(data)->self;
        if (!type || (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 &&
                      std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0))
            return;
        Global global;
        global.type = type;
        if (props) {
            const spa_dict_item* item;
            spa_dict_for_each(item, props) {
                if (item->key && item->value)
                    global.props.emplace(item->key, item->value);
            }
        }
        self->globals_[id] = std::move(global);
        if (self->added_)
            self->added_(id);
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data)->self;
        if (self->globals_.erase(id) && self->removed_)
            self->removed_(id);
    }
};

PipeWireConnection::PipeWireConnection() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
}

PipeWireConnection::~PipeWireConnection() {
    if (registry_) {
        spa_hook_remove(&impl_->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
        spa_hook_remove(&impl_->coreListener);
        pw_core_disconnect(core_);
    }
    if (context_)
        pw_context_destroy(context_);
    if (loop_) {
        pw_loop_leave(loop_);
        pw_loop_destroy(loop_);
    }
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(int timeoutMs, int* error) {
    // No socket, no daemon: answered before libpipewire is set up, since setting it up on a
    // system without its client modules prints errors of its own on stderr.
    if (!PipeWireSocketExists()) {
        *error = -ENOENT;
        qCDebug(lcPipeWire, "no PipeWire socket (%s)", socketPath().c_str());
        return nullptr;
    }
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

    std::unique_ptr<PipeWireConnection> connection(new PipeWireConnection());
    connection->loop_ = pw_loop_new(nullptr);
    if (!connection->loop_) {
        *error = errno ? -errno : -ENOMEM;
        qCDebug(lcPipeWire, "pw_loop_new: %s", std::strerror(-*error));
        return nullptr;
    }
    // Entered for its whole life: this thread owns the loop. While no thread is in it,
    // PipeWire's data thread would run our stream callbacks itself instead of handing them
    // to this thread through the loop's descriptor.
    pw_loop_enter(connection->loop_);
    connection->context_ = pw_context_new(connection->loop_, nullptr, 0);
    if (!connection->context_) {
        *error = errno ? -errno : -ENOMEM;
        qCDebug(lcPipeWire, "pw_context_new: %s", std::strerror(-*error));
        return nullptr;
    }
    errno = 0;
    connection->core_ = pw_context_connect(connection->context_, nullptr, 0);
    if (!connection->core_) {
        // No daemon: the socket is missing or refuses at once, so this costs no wait.
        *error = errno ? -errno : -ECONNREFUSED;
        qCDebug(lcPipeWire, "pw_context_connect: %s", std::strerror(-*error));
        return nullptr;
    }
    Impl& impl = *connection->impl_;
    impl.coreEvents.version = PW_VERSION_CORE_EVENTS;
    impl.coreEvents.done = &Impl::onDone;
    impl.coreEvents.error = &Impl::onError;
    pw_core_add_listener(connection->core_, &impl.coreListener, &impl.coreEvents, &impl);

    connection->registry_ = pw_core_get_registry(connection->core_, PW_VERSION_REGISTRY, 0);
    if (!connection->registry_) {
        *error = errno ? -errno : -ENOMEM;
        qCDebug(lcPipeWire, "pw_core_get_registry: %s", std::strerror(-*error));
        return nullptr;
    }
    impl.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    impl.registryEvents.global = &Impl::onGlobal;
    impl.registryEvents.global_remove = &Impl::onGlobalRemove;
    pw_registry_add_listener(connection->registry_, &impl.registryListener, &impl.registryEvents,
                             &impl);
    // The registry announces every existing object before it answers a sync sent after it.
    if (!connection->sync(timeoutMs)) {
        *error = connection->lost_ ? -ECONNRESET : -ETIMEDOUT;
        qCDebug(lcPipeWire, "registry: no answer within %d ms: %s", timeoutMs,
                std::strerror(-*error));
        return nullptr;
    }
    *error = 0;
    return connection;
}

int PipeWireConnection::fd() const {
    return pw_loop_get_fd(loop_);
}

void PipeWireConnection::dispatch() {
    // Bounded: a source that stays ready must not hold the user-interface thread.
    for (int i = 0; i < 64 && pw_loop_iterate(loop_, 0) > 0; ++i) {
    }
}

bool PipeWireConnection::runUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && !lost_) {
        const qint64 remaining = timeoutMs - waited.elapsed();
        if (remaining <= 0)
            break;
        const int rc = pw_loop_iterate(loop_, static_cast<int>(remaining));
        if (rc < 0 && rc != -EINTR)
            break;
    }
    return done();
}

bool PipeWireConnection::sync(int timeoutMs) {
    const int number = startSync();
    return runUntil([this, number] { return answered(number); }, timeoutMs);
}

int PipeWireConnection::startSync() {
    const int number = pw_core_sync(core_, PW_ID_CORE, 0);
    return number < 0 ? -1 : number;
}

} // namespace capture
