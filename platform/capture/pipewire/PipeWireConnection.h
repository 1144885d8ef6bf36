// One connection to the user's PipeWire daemon, run on a loop that the caller iterates in its
// own thread: the objects it announces, round trips with a bound, and the loss of the daemon.
// SPDX-License-Identifier: MIT
#pragma once

#include "platform/capture/driver/Logging.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct pw_context;
struct pw_core;
struct pw_loop;
struct pw_registry;

namespace capture {

// Whether the socket libpipewire would connect to exists (a daemon may listen there).
bool PipeWireSocketExists();

// The daemon as the driver's machines use it: round trips that they do not wait for, whether
// the daemon is gone, and what its registry lists. The connection is the real one; host tests
// answer the round trips by hand.
class PipeWireDaemon {
public:
    // A node or link the registry announced, with its global properties.
    struct Global {
        std::string type;
        std::map<std::string, std::string> props;
        std::string prop(const char* key) const {
            const auto it = props.find(key);
            return it == props.end() ? std::string() : it->second;
        }
    };

    virtual ~PipeWireDaemon() = default;
    // A round trip: everything the daemon sent before answering has been dispatched once
    // answered(its number) holds. -1 when it could not be sent.
    virtual int startSync() = 0;
    virtual bool answered(int number) const = 0;
    // True once the daemon went away or failed the connection.
    virtual bool lost() const = 0;
    virtual const std::map<std::uint32_t, Global>& globals() const = 0;
};

class PipeWireConnection final : public PipeWireDaemon {
public:
    // Connects to the daemon and waits (at most timeoutMs) until it has announced its objects.
    // nullptr and *error = -errno when no daemon listens (-ENOENT: no socket at all), it fails
    // or it does not answer in time (-ETIMEDOUT).
    static std::unique_ptr<PipeWireConnection> connect(int timeoutMs, int* error);
    ~PipeWireConnection() override;
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    pw_core* core() const { return core_; }
    pw_loop* loop() const { return loop_; }
    pw_registry* registry() const { return registry_; }
    // Readable whenever the loop has something to dispatch.
    int fd() const;

    // Dispatches what is ready without waiting.
    void dispatch();
    // Dispatches until done() holds, the daemon is lost or timeoutMs pass; returns done().
    bool runUntil(const std::function<bool()>& done, int timeoutMs);
    // A round trip, waited for: false on a timeout or loss.
    bool sync(int timeoutMs);
    int startSync() override;
    bool answered(int number) const override { return number >= 0 && lastDone_ >= number; }

    bool lost() const override { return lost_; }
    const std::map<std::uint32_t, Global>& globals() const override { return globals_; }
    // Called when the registry removes an object.
    void onRemoved(std::function<void(std::uint32_t id)> removed) { removed_ = std::move(removed); }
    // Called when the registry announces a node or link, once it is in globals().
    void onAdded(std::function<void(std::uint32_t id)> added) { added_ = std::move(added); }

    struct Impl; // the C callbacks' side

private:
    PipeWireConnection();

    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<Impl> impl_;
    std::map<std::uint32_t, Global> globals_;
    std::function<void(std::uint32_t)> removed_;
    std::function<void(std::uint32_t)> added_;
    int lastDone_ = -1; // the round trips are answered in order
    bool lost_ = false;
};

} // namespace capture
