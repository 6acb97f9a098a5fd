#include "companion/SharedRelay.h"

#include <algorithm>
#include <utility>

namespace QuillmarkPluginDevices {

SharedRelay& SharedRelay::instance() {
    // Holds no thread once the last device has gone, so unloading the plug-in joins nothing here.
    static SharedRelay relay([] { return std::make_unique<OutputRelay>(); });
    return relay;
}

SharedRelay::SharedRelay(MakeRelay make) : make_(std::move(make)) {}

SharedRelay::~SharedRelay() = default;

bool SharedRelay::relaying() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return relay_ != nullptr;
}

void SharedRelay::join(RelayMember& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    members_.push_back(&member);
    if (!relay_) {
        relay_ = make_();
        // Without a thread the devices work on without a relay; the next device to join tries again.
        if (!relay_->start()) {
            relay_.reset();
        }
    }
    if (relay_ && members_.front() != &member) {
        member.tell(members_.front()->name_);
    }
}

void SharedRelay::leave(RelayMember& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(members_.begin(), members_.end(), &member);
    if (found == members_.end()) {
        return;
    }
    const bool wasNamed = found == members_.begin();
    members_.erase(found);
    if (members_.empty()) {
        // Joined with the lock held, so a device that joins meanwhile cannot start a second reader.
        relay_.reset();
    } else if (wasNamed && relay_) {
        for (auto other = members_.begin() + 1; other != members_.end(); ++other) {
            (*other)->tell(members_.front()->name_);
        }
    }
}

void RelayMember::join(std::string name, Notice notice) {
    leave();
    name_ = std::move(name);
    notice_ = std::move(notice);
    relay_.join(*this);
}

void RelayMember::leave() {
    relay_.leave(*this);
}

void RelayMember::tell(const std::string& relayingDevice) noexcept {
    if (!notice_) {
        return;
    }
    // Called from joins and from destructors: a notice that fails (no memory for the log line) is lost,
    // never thrown into them.
    try {
        notice_(relayingDevice);
    } catch (...) {
    }
}

} // namespace QuillmarkPluginDevices
