/*
 * Handles the host's property callbacks for the FerroxEMG device. PropertyChanged wraps
 * handlePropertyChange so that no exception returns to the host. handlePropertyChange dispatches
 * on the property name to send companion commands, reopen the receiver's port, accept a stream,
 * toggle stopping, or map an enumerated index through kRunModeTable to a run mode or a delivery
 * mode. applyRunMode then renames the channel descriptors to match the chosen run mode. Sync
 * preparation sets fixed properties, and Configure deconfigures before handing over to the base
 * device.
 */
#include "device/FerroxEMG.h"

#include "companion/CompanionController.h"
#include "device/DeviceMessages.h"
#include "platform/Sleep.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace QuillmarkPluginDevices {

namespace {
constexpr const char* kDeviceLabel = "FerroxEMG";
// The pause taken between posting the collecting status and calling AcceptStream when the run mode
// changes without a live stream.
constexpr auto kAcceptDelay = std::chrono::milliseconds(5);

// The enumerated device properties and their value labels.
enum class Enumerated { RunMode, Delivery };
// labels has room for three entries and count says how many are filled; the Delivery row leaves
// its third null, so an index must be checked against count before labels is read.
struct RunModeRow {
    const char* property;
    const char* labels[3];
    int count;
    Enumerated what;
};
// applyRunMode reads its labels from the first row, so the run-mode row must stay first.
const RunModeRow kRunModeTable[] = {
    {"Configuration", {"EMG", "EMG plus Accelerometer", "EMG plus Gyrscope"}, 3, Enumerated::RunMode},
    {FerroxEMG::kDeliveryPropName, {"Every sample", "Newest sample", nullptr}, 2, Enumerated::Delivery},
};

constexpr int kEmgNames = 129; // EMG_Signal 0 .. EMG_Signal 128
// Sensor modes rename 32 sensors of 4 descriptors each, descriptors 0 to 127.
constexpr int kSensorsPerMode = 32;

bool is(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}
} // namespace

void FerroxEMG::postStatus(const char* text) {
    if (AnalogSystem::IDeviceManager* manager = DeviceManager()) {
        manager->PostDeviceMessage(this, text, 0);
    }
}

void FerroxEMG::listenAgain() {
    if (!receiver_.listen()) {
        postStatus(FERROX_STATUS_PORT_IN_USE);
    }
}

void FerroxEMG::PropertyChanged(const char* propertyName) {
    if (!propertyName) {
        return;
    }
    // Runs on the host's thread, across the module boundary: nothing may escape.
    try {
        handlePropertyChange(propertyName);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[FerroxEMG] property change (%s) failed: %s\n", propertyName, e.what());
    } catch (...) {
        std::fprintf(stderr, "[FerroxEMG] property change (%s) failed\n", propertyName);
    }
}

void FerroxEMG::handlePropertyChange(const char* name) {
    LogError(0, FERROX_LOG_PROPERTY_CHANGED, name);

    if (is(name, "Enabled")) {
        SetProperty(kDataStatePropName, 1);
    } else if (is(name, "Scan_Sensor")) {
        CompanionController::instance()->sendCommand("Scan_Sensor");
        postStatus(FERROX_STATUS_SCANNING);
        // Set back to false once the command is sent and both statuses posted.
        SetProperty("Scan_Sensor", false);
        postStatus(FERROX_STATUS_SCANNED);
    } else if (is(name, "AppRunMode")) {
        listenAgain();
        // A stalled stream counts as none: a companion that hung and was started again is taken.
        if (!receiver_.live()) {
            try {
                postStatus(FERROX_STATUS_COLLECTING);
                platform::sleepFor(kAcceptDelay);
                AcceptStream();
            } catch (const std::exception&) {
                // No connection yet: the user repeats the change once the companion has connected.
            }
        }
    } else if (is(name, "Stop")) {
        // The Stop command goes out only on every other change: the first sends it and sets the
        // flag, the second sends nothing and clears it.
        if (!stopToggle_) {
            CompanionController::instance()->sendCommand("Stop");
            postStatus(FERROX_STATUS_STOPPING);
        }
        stopToggle_ = !stopToggle_;
    } else {
        for (const RunModeRow& row : kRunModeTable) {
            if (!is(name, row.property)) {
                continue;
            }
            int index = 0;
            // A property that cannot be read ends the whole handler, not just this row.
            if (!GetProperty(name, index)) {
                return;
            }
            LogError(0, FERROX_LOG_PROPERTY_INTEGER, index);
            // For Delivery, index 2 is rejected because count is 2, so the null third label is
            // never read.
            if (index < 0 || index >= row.count) {
                LogError(0, FERROX_LOG_PROPERTY_INVALID_INDEX, index);
            } else {
                LogError(0, FERROX_LOG_PROPERTY_MAPPED, row.labels[index]);
                if (row.what == Enumerated::RunMode) {
                    applyRunMode(index);
                } else {
                    // Any index other than Delivery::EverySample's value selects NewestSample.
                    delivery_ = index;
                    playout_.setMode(static_cast<Delivery>(index) == Delivery::EverySample
                                         ? Playout::Mode::EverySample
                                         : Playout::Mode::NewestSample);
                }
            }
        }
    }
}

void FerroxEMG::applyRunMode(int index) {
    // The caller has already kept index below the run-mode row's count of 3.
    const char* label = kRunModeTable[0].labels[index];
    CompanionController::instance()->sendCommand(label);

    auto rename = [this](int descriptor, const std::string& name) {
        // Descriptors the host does not return are skipped silently.
        if (AnalogSystem::cPropertySet* d = ChannelDescriptor(descriptor)) {
            d->SetProperty("AnalogChannel_Name", name.c_str());
        }
    };
    // The EMG mode renames descriptors 0 to 128, one more than the sensor modes touch.
    if (index == 0) {
        for (int m = 0; m < kEmgNames; ++m) {
            rename(m, "EMG_Signal " + std::to_string(m));
        }
        return;
    }
    const char* const accelerometer[] = {" EMG", " ACCX", " ACCY", " ACCZ"};
    const char* const gyroscope[] = {" EMG", " GYRX", " GYRY", " GYRZ"};
    const char* const* suffixes = index == 1 ? accelerometer : gyroscope;
    for (int u = 1; u <= kSensorsPerMode; ++u) {
        for (int axis = 0; axis < 4; ++axis) {
            // Sensor u, axis a goes to descriptor 4(u-1)+a; for example, sensor 3's third axis is
            // descriptor 10, named "Sensor 3 ACCY" in accelerometer mode.
            rename(4 * (u - 1) + axis, "Sensor " + std::to_string(u) + suffixes[axis]);
        }
    }
}

void FerroxEMG::ChannelPropertyChanged(const char* channelName, const char* propertyName) {
    if (!channelName || !propertyName) {
        return;
    }
    AnalogSystem::cPropertySet* descriptor = ChannelDescriptor(channelName);
    if (!descriptor || !is(propertyName, "AnalogChannel_Enabled")) {
        return;
    }
    bool enabled = false;
    if (!descriptor->GetProperty("AnalogChannel_Enabled", enabled)) {
        // A failed read logs the channel as disabled.
        enabled = false;
    }
    LogError(0, FERROX_LOG_CHANNEL_ENABLED, channelName, enabled ? 1 : 0);
}

bool FerroxEMG::PrepareForSync() {
    LogError(0, FERROX_LOG_READY_FOR_SYNC, kDeviceLabel);
    SetProperty(kNeedDeviceSyncFramePropName, true);
    SetProperty(kSyncStatusPropName, 2);
    return true;
}

bool FerroxEMG::Configure() {
    // The base Configure runs only after a successful Deconfigure, so it always starts from an
    // unconfigured device.
    if (!Deconfigure()) {
        return false;
    }
    return cPluginDevice<float>::Configure();
}

bool FerroxEMG::Deconfigure() {
    return cPluginDevice<float>::Deconfigure();
}

} // namespace QuillmarkPluginDevices
