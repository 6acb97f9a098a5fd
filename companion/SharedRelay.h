#pragma once

#include "companion/OutputRelay.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuillmarkPluginDevices {

class RelayMember;

// The process's one relay of the companion's console. There is one companion and one console pipe
// however many devices the host makes (one per base station), and two readers of one pipe would each
// get part of every line. So the devices join here: the first to join starts the relay, the earliest
// that remains is named as relaying it, and the last to leave stops and joins its thread. The others
// are told which device relays, once as they join and again whenever that device leaves.
class SharedRelay {
public:
    using MakeRelay = std::function<std::unique_ptr<OutputRelay>()>;

    // The plug-in's: a relay of the controller's console pipe to standard output.
    static SharedRelay& instance();

    // For tests: `make` builds the relay the first member starts.
    explicit SharedRelay(MakeRelay make);
    ~SharedRelay();
    SharedRelay(const SharedRelay&) = delete;
    SharedRelay& operator=(const SharedRelay&) = delete;

    // True while a relay thread runs.
    bool relaying() const;

private:
    friend class RelayMember;
    void join(RelayMember& member);
    void leave(RelayMember& member);

    MakeRelay make_;
    mutable std::mutex mutex_;
    // In the order they joined; the first one is the one named as relaying.
    std::vector<RelayMember*> members_;
    std::unique_ptr<OutputRelay> relay_;
};

// A device's place in the shared relay. The notice is called (on the thread that joins or leaves, with
// the relay's lock held) with the name of the device that relays, whenever that is another device.
// After leave() returns it is never called again.
class RelayMember {
public:
    using Notice = std::function<void(const std::string& relayingDevice)>;

    explicit RelayMember(SharedRelay& relay = SharedRelay::instance()) : relay_(relay) {}
    ~RelayMember() { leave(); }
    RelayMember(const RelayMember&) = delete;
    RelayMember& operator=(const RelayMember&) = delete;

    void join(std::string name, Notice notice);
    // Does nothing when not joined.
    void leave();

private:
    friend class SharedRelay;
    void tell(const std::string& relayingDevice) noexcept;

    SharedRelay& relay_;
    std::string name_;
    Notice notice_;
};

} // namespace QuillmarkPluginDevices
