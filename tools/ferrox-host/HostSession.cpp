/*
 * Drives one session with the plug-in the way a host would: Session loads the library, enumerates
 * its device factories, creates a device from the first one, applies the property changes and
 * channel enables from SessionOptions, optionally brings up the sample stream by toggling
 * AppRunMode and captures for a set time, then describes the device and takes everything down. All
 * findings go into a caller-owned SessionResult; the first failure sets the exit code, and every
 * error is appended. During capture one periodic callback times new log entries, takes up ended or
 * stalled streams again and prints progress. Teardown releases the device and factories before the
 * library, since their code lives in it.
 */
#include "tools/ferrox-host/HostSession.h"

#include "host/HostDeviceManager.h"
#include "platform/Sleep.h"
#include "tools/ferrox-host/PluginModule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace ferrox_host {

namespace {
using Clock = std::chrono::steady_clock;
using AnalogSystem::cPluginDeviceBase;

// The same period separates the connect attempts before capture and the stream checks during it.
constexpr auto kConnectRetry = std::chrono::milliseconds(100);
constexpr auto kProgressEvery = std::chrono::seconds(1);
// The stream value that carries the sender's time when the latency stamp is on.
constexpr int kStampChannelId = 127;
// The stream value that may carry the sender's block numbers; the figures say whether it did.
constexpr int kSequenceChannelId = 126;
// How often the log is looked at during capture, to time its lines.
constexpr auto kLogLookEvery = std::chrono::milliseconds(100);
// The status text the device posts on an AppRunMode change while it has no stream;
// reportAppRunModeChange counts it to tell whether a change was accepted.
constexpr const char* kCollectingData = "Collecting Data";
// This and the texts below are matched as prefixes of device log lines in keepStream.
constexpr const char* kStreamEnded = "[FerroxEMG] Sample stream ended";
// A stream that stalled is no stream either: a companion that hung gives way to its replacement.
constexpr const char* kStreamStalled = "[FerroxEMG] Sample stream stalled";
// A connection that brought its first block, or replaced a stalled one.
constexpr const char* kStreamConnected = "[FerroxEMG] Sample stream connected";
constexpr const char* kStreamReplaced = "[FerroxEMG] Sample stream replaced";

// Negative when to comes before from.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The cast truncates toward zero to whole ticks of the steady clock.
Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string channelName(AnalogSystem::cPropertySet* descriptor) {
    // The cast yields null when the descriptor is not an AnalogChannelDescriptor, so such a
    // descriptor gives an empty name.
    const auto* channel = dynamic_cast<AnalogSystem::AnalogChannelDescriptor*>(descriptor);
    return channel ? channel->Name() : std::string();
}

// The name a channel goes by now: its renamed "AnalogChannel_Name", else the name it was created with.
std::string currentName(AnalogSystem::cPropertySet* descriptor) {
    // Only a Text-typed property counts as a rename; any other kind falls back to the created
    // name.
    if (descriptor->PropertyKind("AnalogChannel_Name") == AnalogSystem::cPropertySet::Kind::Text) {
        return descriptor->PropertyText("AnalogChannel_Name");
    }
    return channelName(descriptor);
}

int64_t nanosecondsOf(std::chrono::nanoseconds time) {
    return static_cast<int64_t>(time.count());
}

// The steady and the system clock read together: the system reading between two steady ones, the
// pair of the narrowest of a few tries (a preemption between the readings widens one try, not all).
std::pair<int64_t, int64_t> clockPair() {
    // The steady value of each try is the midpoint of the two steady readings: readings at 1000
    // and 1400 ns give 1200 with a width of 400. The try with the smallest width wins, so the
    // first try is always taken unless a later one is narrower.
    std::pair<int64_t, int64_t> best{0, 0};
    auto narrowest = std::chrono::nanoseconds::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto before = Clock::now();
        const auto system = std::chrono::system_clock::now();
        const auto after = Clock::now();
        const auto width = std::chrono::duration_cast<std::chrono::nanoseconds>(after - before);
        if (width < narrowest) {
            narrowest = width;
            // The midpoint is taken as before plus half the gap, since two time points cannot be
            // added.
            best = {nanosecondsOf(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        before.time_since_epoch() + (after - before) / 2)),
                    nanosecondsOf(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()))};
        }
    }
    return best;
}

int64_t systemNowNs() {
    return nanosecondsOf(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
}

// Counts whole-string matches only; a text that merely starts with the given one does not count.
long countOf(const std::vector<std::string>& texts, const char* text) {
    return static_cast<long>(std::count(texts.begin(), texts.end(), text));
}

// Holds references to the options and the result, so both must outlive it; runSession ensures
// that.
class Session {
public:
    Session(const SessionOptions& options, SessionResult& result) : options_(options), result_(result) {}

    // takeDown runs on every path once the library has loaded, including when no factory or no
    // device came out; a failed load returns early, with nothing created yet.
    void run() {
        if (!loadPlugin()) {
            return;
        }
        enumerate();
        if (factories_.factories.empty()) {
            fail(kExitNoFactory, "the plug-in handed over no device factory (enumeration result " +
                                     std::to_string(result_.enumerateResult.value_or(0)) + ")");
        } else if (createDevice()) {
            operate();
        }
        takeDown();
    }

private:
    void say(const std::string& line) const {
        if (options_.progress) {
            options_.progress(line);
        }
    }

    // Only the first call sets the exit code and failure text: after kExitNoStream a later failure
    // keeps kExitNoStream, though both reasons end up in errors.
    void fail(int code, const std::string& reason) {
        if (result_.exitCode == 0) {
            result_.exitCode = code;
            result_.failure = reason;
        }
        result_.errors.push_back(reason);
    }

    bool loadPlugin() {
        std::string error;
        if (!plugin_.load(options_.pluginPath, error)) {
            fail(kExitNotLoadable, "cannot load the plug-in " + options_.pluginPath + ": " + error);
            return false;
        }
        // Starts at -1 in each part, so the stored version shows -1 in any part the plug-in does
        // not set.
        std::array<int32_t, 3> version{-1, -1, -1};
        plugin_.version(version[0], version[1], version[2]);
        result_.version = version;
        return true;
    }

    void enumerate() {
        say("enumerating device factories (waits for the companion's report)");
        // The factories end up in factories_, which owns them until takeDown clears them.
        result_.enumerateResult = plugin_.enumerate(factories_);
        result_.factories = static_cast<int>(factories_.factories.size());
        for (const auto& factory : factories_.factories) {
            const char* name = factory->DeviceName();
            // A null name is stored as an empty string, so factoryNames stays in step with the
            // factory list.
            result_.factoryNames.emplace_back(name ? name : "");
        }
    }

    // Only the first factory is used. base_ is a non-owning view of device_ through the plug-in
    // base class, used for properties and the log. The host-profile properties are set without
    // change notifications, and Configuration falls back to 0.
    bool createDevice() {
        device_ = factories_.factories.front()->CreateDevice();
        if (!device_) {
            fail(kExitNoDevice, "the factory created no device");
            return false;
        }
        base_ = dynamic_cast<cPluginDeviceBase*>(device_.get());
        if (!base_) {
            fail(kExitNoDevice, "the device is not a plug-in device of this host SDK");
            return false;
        }
        device_->SetDeviceManager(&manager_);
        // The properties a host's device profile brings along; the plug-in only reacts to them.
        base_->SetProperty("Enabled", true);
        base_->SetProperty("AppRunMode", false);
        base_->SetProperty("Stop", false);
        base_->SetProperty("Configuration", options_.configuration.value_or(0));
        return true;
    }

    // Order: the named changes (notified without setting any value), then Configuration and
    // Delivery, then Delay, then channel enables, then capture. A connect timeout of zero or less
    // skips the wait and captures straight away; the device is described whether or not capture
    // ran or failed.
    void operate() {
        for (const std::string& name : options_.changes) {
            say("property change: " + name);
            device_->PropertyChanged(name.c_str());
        }
        // Index properties set before capture, each reported as the host's property panel reports it.
        struct IndexChange {
            const char* label;
            const char* property;
            // A reference to the optional inside options_, so each list entry reads the live
            // option rather than a copy.
            const std::optional<int>& value;
        };
        for (const IndexChange& change :
             {IndexChange{"configuration", "Configuration", options_.configuration},
              IndexChange{"delivery", "Delivery", options_.delivery}}) {
            if (change.value) {
                say(std::string(change.label) + ": " + std::to_string(*change.value));
                base_->SetProperty(change.property, *change.value);
                device_->PropertyChanged(change.property);
            }
        }
        if (options_.delayMs) {
            std::ostringstream line;
            line << "delay: " << *options_.delayMs << " ms";
            say(line.str());
            base_->SetProperty("Delay", *options_.delayMs);
            device_->PropertyChanged("Delay");
        }
        enableChannels();
        noteLog();

        if (options_.captureSeconds > 0.0) {
            if (options_.connectTimeoutSeconds > 0.0 && !connectStream()) {
                std::ostringstream reason;
                reason << "no sample stream within " << options_.connectTimeoutSeconds << " s ("
                       << result_.connectAttempts << " AppRunMode changes)";
                fail(kExitNoStream, reason.str());
            } else {
                capture();
            }
        }
        describeDevice();
    }

    // Positions past the channel count are recorded as errors but do not stop the others, and this
    // check runs even for a None selection. Each enabled channel is announced under its created
    // name.
    void enableChannels() {
        const int count = device_->ChannelDescriptorCount();
        for (int index : options_.enable.indices) {
            if (index >= count) {
                result_.errors.push_back("--enable: the device has no channel " + std::to_string(index) +
                                         " (" + std::to_string(count) + " channels)");
            }
        }
        if (options_.enable.kind == ChannelSelection::Kind::None) {
            return;
        }
        for (int index = 0; index < count; ++index) {
            if (!options_.enable.includes(index)) {
                continue;
            }
            AnalogSystem::cPropertySet* descriptor = device_->ChannelDescriptor(index);
            if (!descriptor) {
                continue;
            }
            descriptor->SetProperty("AnalogChannel_Enabled", true);
            const std::string name = channelName(descriptor);
            device_->ChannelPropertyChanged(name.c_str(), "AnalogChannel_Enabled");
        }
    }

    // One "AppRunMode" change. The device posts "Collecting Data" on every change while it has no
    // stream, so a change that posts nothing shows that an earlier one was accepted: true then.
    bool reportAppRunModeChange() {
        const long before = countOf(manager_.Messages(), kCollectingData);
        // Flips on each call, so successive changes alternate between true and false.
        appRunMode_ = !appRunMode_;
        base_->SetProperty("AppRunMode", appRunMode_);
        device_->PropertyChanged("AppRunMode");
        return countOf(manager_.Messages(), kCollectingData) == before;
    }

    // Makes at least one change even with a deadline already past. Changes run about 100 ms apart
    // plus the time each takes, so a 1 s timeout allows roughly eleven before giving up; each is
    // counted in connectAttempts.
    bool connectStream() {
        const auto deadline = Clock::now() + toDuration(options_.connectTimeoutSeconds);
        say("waiting for the sample stream (AppRunMode every 100 ms)");
        for (;;) {
            ++result_.connectAttempts;
            if (reportAppRunModeChange()) {
                result_.streamAccepted = true;
                return true;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
            platform::sleepFor(kConnectRetry);
        }
    }

    // Called every kConnectRetry during capture: notices the ends and stalls of the stream the device
    // logged since the last call and, while there is no live stream, makes one more "AppRunMode" change
    // (the device also takes a waiting connection by itself). The capture loop never waits here longer
    // than one change takes.
    void keepStream(Clock::time_point now) {
        // Counters and flags for the whole capture live in the result, so the reconnect state
        // survives between calls.
        CaptureResult& capture = result_.capture;
        const std::vector<AnalogSystem::LogEntry> log = base_->LoggedMessages();
        // logSeen_ counts the entries already examined, so each log line is handled once across
        // calls.
        for (; logSeen_ < log.size(); ++logSeen_) {
            const std::string& text = log[logSeen_].text;
            // rfind with position 0 is a prefix test.
            if (text.rfind(kStreamConnected, 0) == 0 || text.rfind(kStreamReplaced, 0) == 0) {
                // The device may take the next connection before a look at the frames sees any zeros.
                connectedAgain_ = capture.reconnecting;
                continue;
            }
            if (text.rfind(kStreamEnded, 0) != 0 && text.rfind(kStreamStalled, 0) != 0) {
                continue;
            }
            // Every end or stall is counted, but only the first one of a pending reconnect sets
            // its reference times and snapshots.
            ++capture.streamEnds;
            if (!capture.reconnecting) {
                capture.reconnecting = true;
                endSeenAt_ = now;
                lastAttemptAt_ = now;
                // Snapshots of the counters, so what follows can be measured against the moment of
                // this end.
                zerosAtEnd_ = capture.zeroFrames;
                attemptsAtEnd_ = capture.reconnectAttempts;
                liveAfterZeros_.reset();
                connectedAgain_ = false;
                say("sample stream ended or stalled; changing AppRunMode every 100 ms until it is taken up "
                    "again");
            }
        }
        if (!capture.reconnecting) {
            return;
        }
        // Live frames after the zeros began: the device took a new connection by itself.
        const int64_t live = capture.frames - capture.zeroFrames;
        // Recorded once per end, at the first look that sees more zero frames than at the end.
        if (!liveAfterZeros_ && capture.zeroFrames > zerosAtEnd_) {
            liveAfterZeros_ = live;
        }
        // Counts as taken up by the device only if no AppRunMode change has been made since the
        // end; after one, recovery is credited to the changes below. Its entry records 0 changes.
        if ((connectedAgain_ || (liveAfterZeros_ && live > *liveAfterZeros_)) &&
            capture.reconnectAttempts == attemptsAtEnd_) {
            capture.reconnecting = false;
            ++capture.reconnects;
            ++capture.takenByDevice;
            capture.reconnectSeconds.push_back(secondsBetween(endSeenAt_, now));
            capture.reconnectChanges.emplace_back(secondsBetween(captureStart_, endSeenAt_), 0);
            say("sample stream taken up again by the device itself");
            return;
        }
        // No changes are made until reconnectAfterSeconds have passed since the end was seen.
        if (now - endSeenAt_ < toDuration(options_.reconnectAfterSeconds)) {
            return;
        }
        ++capture.reconnectAttempts;
        // A change that posted "Collecting Data" means there is still no stream; its time is kept
        // as the latest attempt.
        if (!reportAppRunModeChange()) {
            lastAttemptAt_ = now;
            return;
        }
        // This change only confirmed the connection; the one before it was accepted.
        capture.reconnecting = false;
        ++capture.reconnects;
        // Timed to the last change that posted, since the silent one only proved that change was
        // accepted: end at 2.0 s, a posting change at 2.5 s and a silent one at 2.6 s give 0.5 s
        // and 2 changes.
        capture.reconnectSeconds.push_back(secondsBetween(endSeenAt_, lastAttemptAt_));
        capture.reconnectChanges.emplace_back(secondsBetween(captureStart_, endSeenAt_),
                                              capture.reconnectAttempts - attemptsAtEnd_);
        std::ostringstream line;
        line.precision(2);
        line << std::fixed << "sample stream taken up again after " << capture.reconnectSeconds.back()
             << " s";
        say(line.str());
    }

    // Columns take the active channels' current names, an empty name for a missing descriptor.
    // logSeen_ starts at the present log size, so only ends logged during capture are taken up
    // again.
    void capture() {
        CaptureResult& capture = result_.capture;
        capture.ran = true;
        for (int i = 0, n = device_->ActiveChannelCount(); i < n; ++i) {
            if (AnalogSystem::cPropertySet* descriptor = device_->ActiveChannelDescriptor(i)) {
                capture.columns.push_back(currentName(descriptor));
            } else {
                capture.columns.emplace_back();
            }
        }

        logSeen_ = base_->LoggedMessages().size(); // only ends during capture are taken up again
        ferrox_tools::CaptureRecorder::Options measure;
        measure.seconds = options_.captureSeconds;
        measure.keepFrames = options_.keepFrames;
        for (int i = 0, n = device_->ActiveChannelCount(); i < n; ++i) {
            const int id = device_->ChannelID(i);
            // The stamp channel is only looked for when the latency stamp is on; if several active
            // channels carry an ID, the last one wins, and otherwise the Options default stays.
            measure.stampChannel = options_.latencyStamp && id == kStampChannelId ? i : measure.stampChannel;
            measure.sequenceChannel = id == kSequenceChannelId ? i : measure.sequenceChannel;
        }
        std::ofstream frames;
        if (!options_.framesPath.empty()) {
            // The lambda below holds frames by reference, which stays valid because recorder.run
            // returns before frames goes out of scope.
            frames.open(options_.framesPath, std::ios::binary | std::ios::trunc);
            if (!frames) {
                result_.errors.push_back("cannot open " + options_.framesPath + " for writing");
            } else {
                frames << "frame,committed_ns,block\n";
                const int sequence = measure.sequenceChannel;
                measure.onFrame = [&frames, sequence](int32_t id, int64_t committedNs,
                                                      const std::vector<float>& samples) {
                    frames << id << ',' << committedNs << ',' << frameBlock(samples, sequence) << '\n';
                };
            }
        }
        ferrox_tools::CaptureRecorder recorder(*base_, measure, capture);
        std::ostringstream announce;
        announce << "capturing for " << options_.captureSeconds << " s";
        say(announce.str());
        Clock::duration nextProgress = kProgressEvery;
        Clock::duration nextStreamCheck = kConnectRetry;
        Clock::duration nextLogLook = kLogLookEvery;
        noteLog();
        // Clock pairs are taken just before and after the run, so steady-clock times in the
        // capture can be set against wall time at both ends.
        result_.clockPairs.push_back(clockPair());
        recorder.run([&](Clock::time_point now) {
            // Refreshed on every callback from the recorder, so keepStream's times relate to the
            // recorder's actual start.
            captureStart_ = recorder.startedAt();
            const auto elapsed = now - recorder.startedAt();
            if (elapsed >= nextLogLook) {
                // Next looks are scheduled from the present elapsed time, so a late callback
                // shifts them rather than piling them up; progress below adds a fixed second
                // instead, keeping its lines on whole-second marks.
                nextLogLook = elapsed + kLogLookEvery;
                noteLog();
            }
            if (options_.reconnect && elapsed >= nextStreamCheck) {
                nextStreamCheck = elapsed + kConnectRetry;
                keepStream(now);
            }
            if (elapsed >= nextProgress) {
                nextProgress += kProgressEvery;
                std::ostringstream line;
                line.precision(1);
                line << std::fixed << "capturing: " << secondsBetween(recorder.startedAt(), now) << " s, "
                     << capture.frames << " frames, " << capture.missingFrames << " missing";
                if (options_.reconnect) {
                    line << ", " << capture.zeroFrames << " zero, " << capture.reconnects << " reconnects";
                }
                say(line.str());
            }
        });
        noteLog();
        result_.clockPairs.push_back(clockPair());
        if (frames.is_open()) {
            frames.close();
            // Reports a failure from close or from any earlier write, since the stream's state
            // keeps it.
            if (!frames) {
                result_.errors.push_back("cannot write " + options_.framesPath);
            }
        }
        if (!capture.started) {
            result_.errors.push_back("StartCapture returned false");
        }
        if (!capture.stopped) {
            result_.errors.push_back("StopCapture returned false");
        }
    }

    // Times the log entries logged since the last look (see SessionResult::logSeenUnixNs).
    void noteLog() {
        // Each new entry gets the system time of the first look that saw it, so its time is
        // accurate to the look period (100 ms during capture). The list only grows, and all
        // entries found by one look share one time.
        const std::size_t logged = base_->LoggedMessages().size();
        if (logged > result_.logSeenUnixNs.size()) {
            result_.logSeenUnixNs.resize(logged, systemNowNs());
        }
    }

    // The frames file's block column: the number in value 126, "zeros" for a frame of zeros (no live
    // data), empty when the value is no block number.
    static std::string frameBlock(const std::vector<float>& samples, int sequence) {
        // A frame of all zeros, or one with no samples at all, gives "zeros". A sequence position
        // outside the frame gives the maximum value, and any value at or above kBlockNumberModulus
        // gives an empty column.
        if (std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; })) {
            return "zeros";
        }
        const std::uint32_t entry =
            sequence >= 0 && static_cast<std::size_t>(sequence) < samples.size()
                ? ferrox_tools::fidelityEntry(samples[static_cast<std::size_t>(sequence)], false)
                : std::numeric_limits<std::uint32_t>::max();
        return entry < ferrox_tools::kBlockNumberModulus ? std::to_string(entry) : std::string();
    }

    // The rate and mocap multiple are stored only when their reads succeed. A channel counts as
    // enabled only if the read succeeds and gives true. Missing descriptors are skipped, so list
    // positions can differ from descriptor positions.
    void describeDevice() {
        DeviceInfo info;
        info.name = base_->PropertyText(cPluginDeviceBase::kNamePropName);
        info.displayName = base_->PropertyText(cPluginDeviceBase::kDisplayNamePropName);
        info.model = base_->PropertyText(cPluginDeviceBase::kModelPropName);
        info.serial = base_->PropertyText(cPluginDeviceBase::kSerialPropName);
        double rate = 0.0;
        if (base_->GetProperty(cPluginDeviceBase::kRatePropName, rate)) {
            info.rate = rate;
        }
        int multiple = 0;
        if (base_->GetProperty(cPluginDeviceBase::kMocapRateMultiplePropName, multiple)) {
            info.mocapRateMultiple = multiple;
        }
        for (int i = 0, n = device_->ChannelDescriptorCount(); i < n; ++i) {
            AnalogSystem::cPropertySet* descriptor = device_->ChannelDescriptor(i);
            if (!descriptor) {
                continue;
            }
            ChannelInfo channel;
            channel.name = channelName(descriptor);
            if (descriptor->PropertyKind("AnalogChannel_Name") == AnalogSystem::cPropertySet::Kind::Text) {
                channel.analogName = descriptor->PropertyText("AnalogChannel_Name");
            }
            bool enabled = false;
            channel.enabled = descriptor->GetProperty("AnalogChannel_Enabled", enabled) && enabled;
            info.channels.push_back(std::move(channel));
        }
        result_.device = std::move(info);
    }

    // Device, factories, then the plug-in: each is code of the library and must go before it does.
    void takeDown() {
        // The log is copied and parsed into the ledger while the device still exists; unreadable
        // ledger lines become errors.
        if (base_) {
            noteLog();
            result_.log = base_->LoggedMessages();
            // Entries never seen by a look are given the present time, so the times match the log
            // one for one.
            result_.logSeenUnixNs.resize(result_.log.size(), systemNowNs());
            for (const AnalogSystem::LogEntry& entry : result_.log) {
                addLedgerLine(entry.text, result_.ledger);
            }
            for (const std::string& fault : result_.ledger.malformed) {
                result_.errors.push_back("ledger line unreadable: " + fault);
            }
        }
        result_.statusTexts = manager_.Messages();
        // base_ points into device_, so it is cleared before the device is released.
        base_ = nullptr;
        device_.reset();
        factories_.factories.clear();

        UnloadRecorder unload;
        // The plug-in's unload entry runs after the device and factories are gone and before the
        // library itself is unloaded.
        result_.unloadResult = plugin_.unload(unload);
        result_.unloadIdentifier = unload.identifier;
        if (!plugin_.unloadLibrary()) {
            result_.errors.push_back("the plug-in library could not be unloaded");
        }
    }

    const SessionOptions& options_;
    SessionResult& result_;
    PluginModule plugin_;
    // Declared after the plug-in and before what it creates, so that even an early return destroys the
    // device and factories while their code is still loaded.
    AnalogSystem::HostDeviceManager manager_;
    FactoryCollector factories_;
    std::unique_ptr<AnalogSystem::IDevice> device_;
    // Non-owning; valid only while device_ holds the device.
    cPluginDeviceBase* base_ = nullptr;
    // The AppRunMode value last set; false matches what createDevice sets first.
    bool appRunMode_ = false;
    // Entries of the device log already examined by keepStream.
    std::size_t logSeen_ = 0;
    Clock::time_point endSeenAt_;
    Clock::time_point lastAttemptAt_;
    Clock::time_point captureStart_;
    int64_t zerosAtEnd_ = 0;
    int64_t attemptsAtEnd_ = 0;
    // Empty until zeros are seen after an end; then the live-frame count at that moment.
    std::optional<int64_t> liveAfterZeros_;
    // Set when the device logs a new or replacing connection while a reconnect is pending.
    bool connectedAgain_ = false;
};
} // namespace

// Text "all" yields a default-constructed selection, which parseChannelSelection treats as all.
bool ChannelSelection::includes(int index) const {
    switch (kind) {
    case Kind::All:
        return true;
    case Kind::None:
        return false;
    case Kind::List:
        return std::find(indices.begin(), indices.end(), index) != indices.end();
    }
    // Reached only for a kind outside the three handled above.
    return false;
}

// Each item must be 1 to 6 digits, so stoi cannot overflow or see a sign: "0,2,5" gives {0, 2, 5},
// while "0,,2", "1,", "-1" and " 1" are rejected. Duplicates are kept. On error the selection is
// left unchanged.
bool parseChannelSelection(const std::string& text, ChannelSelection& selection, std::string& error) {
    ChannelSelection parsed;
    if (text == "all") {
        selection = parsed;
        return true;
    }
    if (text == "none") {
        parsed.kind = ChannelSelection::Kind::None;
        selection = parsed;
        return true;
    }
    parsed.kind = ChannelSelection::Kind::List;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty() || item.size() > 6 || item.find_first_not_of("0123456789") != std::string::npos) {
            error = "expected all, none or a list of channel positions like 0,2,5; got \"" + text + "\"";
            return false;
        }
        parsed.indices.push_back(std::stoi(item));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    selection = parsed;
    return true;
}

// The result lives here and the session only refers to it; it is returned once the session has
// fully run and torn down.
SessionResult runSession(const SessionOptions& options) {
    SessionResult result;
    Session session(options, result);
    session.run();
    return result;
}

} // namespace ferrox_host
