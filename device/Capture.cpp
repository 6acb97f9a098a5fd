/*
 * Runs the device's capture side. StartCapture checks the rate and delay properties, restarts the
 * playout schedule and starts the capture thread; StopCapture stops it with a bounded wait. On
 * each tick the capture loop calls through Callbacks into fillValues, which reads the arrived
 * sample blocks, asks playout_ for a plan of which block each due frame shows, and copies the
 * active channels' values into rows. writeFrame then puts each row into a host frame, and
 * framesWritten applies the plan. plan_ and planFirstID_ carry the last fill's plan and first
 * frame ID from fillValues to framesWritten.
 */
#include "device/FerroxEMG.h"

#include "device/DeviceMessages.h"
#include "platform/Environment.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace QuillmarkPluginDevices {

namespace {
// How long StopCapture waits for the capture thread; past it the thread stays held and
// StartCapture refuses until it ends.
constexpr auto kCaptureJoinLimit = std::chrono::milliseconds(1000);
// Taken whenever the rate property is unreadable or unusable; logLedger reports it only until the
// property overrides it.
constexpr double kDefaultRate = 1000.0;
} // namespace

bool FerroxEMG::StartCapture() {
    listenAgain();
    if (capture_.running()) {
        return true; // already capturing: start nothing
    }
    // An earlier stop gave up waiting; only start again once that thread has ended.
    if (!capture_.stop(std::chrono::milliseconds(0))) {
        return false;
    }
    double rate = kDefaultRate;
    // The negated test also catches NaN, so a rate of NaN or -5 falls back to the default.
    if (!GetProperty(kRatePropName, rate) || !(rate > 0.0) || !std::isfinite(rate)) {
        rate = kDefaultRate;
    }
    // A period of 10 us to 10 s allows 0.1 Hz to 100000 Hz, so a property of 200000 Hz is logged
    // and refused.
    if (!CaptureLoop::schedulable(rate)) {
        LogError(0, FERROX_LOG_RATE_REFUSED, rate);
        return false;
    }
    // The base class's result is returned only if the thread starts. The rate is written back, so
    // a missing property ends up holding the rate actually scheduled.
    const bool result = cPluginDevice<float>::StartCapture();
    SetProperty(kRatePropName, rate);
    const double delayMs = delaySetting();
    // Blocks from before this capture are not live any more; the channels may have changed since.
    playout_.start(rate, delayMs,
                   delivery() == Delivery::EverySample ? Playout::Mode::EverySample
                                                       : Playout::Mode::NewestSample,
                   Playout::Clock::now());
    LogError(0, FERROX_LOG_PLAYOUT_DELAY,
             delivery() == Delivery::EverySample ? "every sample" : "newest sample", delayMs);

    // FERROX_CAPTURE_PRIORITY=0 keeps the capture thread at normal priority (to measure what it buys).
    const auto priority = platform::getEnv("FERROX_CAPTURE_PRIORITY");
    // An unset variable or any value but "0" asks for real-time priority.
    if (!capture_.start(rate, !(priority && *priority == "0"))) {
        return false;
    }
    return result;
}

// Reads the delay as a double, then as an integer property, then falls back to the default. A
// value out of range is clamped, logged and written back: 500 ms above the most becomes
// kMostDelayMs. NaN and infinities take the default, since the finite checks fail.
double FerroxEMG::delaySetting() {
    double delayMs = Playout::kDefaultDelayMs;
    int whole = 0;
    if (!GetProperty(kDelayPropName, delayMs)) {
        delayMs = GetProperty(kDelayPropName, whole) ? static_cast<double>(whole) : Playout::kDefaultDelayMs;
    }
    if (!(delayMs >= Playout::kLeastDelayMs && delayMs <= Playout::kMostDelayMs)) {
        const double taken = std::isfinite(delayMs) && delayMs > Playout::kMostDelayMs ? Playout::kMostDelayMs
                             : std::isfinite(delayMs) && delayMs < Playout::kLeastDelayMs
                                 ? Playout::kLeastDelayMs
                                 : Playout::kDefaultDelayMs;
        LogError(0, FERROX_LOG_DELAY_REFUSED, delayMs, taken);
        delayMs = taken;
        SetProperty(kDelayPropName, delayMs);
    }
    return delayMs;
}

// The base class stops first; the result says only whether the thread ended within
// kCaptureJoinLimit.
bool FerroxEMG::StopCapture() {
    cPluginDevice<float>::StopCapture();
    return capture_.stop(kCaptureJoinLimit);
}

// The host-driven fill runs off the capture thread. The first frame is due now, the period is
// 1/rate (1 ms at 1000 Hz), and no plan is kept, so playout_.apply never follows this path.
void FerroxEMG::FillFrameValues(float* values, int& valuesPerFrame, int& frameCount, int framesDue) {
    const auto now = CaptureLoop::Clock::now();
    double rate = kDefaultRate;
    if (!GetProperty(kRatePropName, rate) || !CaptureLoop::schedulable(rate)) {
        rate = kDefaultRate;
    }
    const auto period =
        std::chrono::duration_cast<CaptureLoop::Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const CaptureLoop::Fill fill = fillValues(values, framesDue, now, period, now, nullptr);
    valuesPerFrame = fill.valuesPerFrame;
    frameCount = fill.frames;
}

CaptureLoop::Fill FerroxEMG::fillValues(float* values, int framesDue, CaptureLoop::Clock::time_point firstDue,
                                        CaptureLoop::Clock::duration period,
                                        CaptureLoop::Clock::time_point now, Playout::Plan* plan) {
    CaptureLoop::Fill fill;
    fill.valuesPerFrame = ActiveChannelCount();
    // Rows never hold more than the buffer's width, whatever count of channels is active;
    // valuesPerFrame still reports the full count.
    fill.rowValues = std::clamp(fill.valuesPerFrame, 0, kValuesBufferSize);
    // The channel IDs once per fill, before any other lock; on the stack, as tests fill from their own
    // thread.
    int ids[kValuesBufferSize];
    channelIDs(ids, fill.rowValues);
    // The blocks that came in since the last tick, before anything is decided, stamped with when they were
    // read: the latest they can have arrived.
    receiver_.receive(now);
    logStreamNotes();
    // With no active channel, frames stays 0 after the blocks are read, and the loop passes the
    // due frames unwritten.
    if (fill.valuesPerFrame <= 0) {
        return fill;
    }
    const int count = fill.rowValues;
    // Newest sample: row 0 serves every frame due (they all show the same block). Every sample: a row each.
    const bool newest = delivery() == Delivery::NewestSample;
    // Every row gets at least kRowValues floats, even when fewer channels are active.
    const int stride = newest ? 0 : std::max(count, kRowValues);
    fill.rowStride = stride;
    // Every sample fits as many rows as the buffer holds: if kValuesBufferSize / stride is 4, ten
    // frames due become 4, and the loop fills again for the rest.
    fill.frames = newest ? std::clamp(framesDue, 1, kValueRows)
                         : std::clamp(framesDue, 1, std::max(1, kValuesBufferSize / stride));
    // The playout plans at most kMostPlanned frames, and its count replaces the fill's.
    const int planned = std::min(fill.frames, Playout::kMostPlanned);
    const Playout::Plan p =
        playout_.plan(planned, firstDue, period, now, [&](int f, Playout::Shows, const SampleBlock* block) {
            // In newest-sample mode row 0 alone is written; the stride of 0 makes every frame read
            // it.
            if (newest && f > 0) {
                return;
            }
            float* row = values + static_cast<std::ptrdiff_t>(f) * stride;
            // A frame with no block to show carries zeros.
            if (!block) {
                std::fill(row, row + count, 0.0f);
                return;
            }
            for (int i = 0; i < count; ++i) {
                // A channel ID outside the block's values gets 0 rather than reading past the
                // block.
                const int id = ids[i];
                row[i] = (id >= 0 && id < static_cast<int>(SampleBlock::kValues))
                             ? static_cast<float>(block->values[static_cast<std::size_t>(id)])
                             : 0.0f;
            }
        });
    fill.frames = p.frames;
    if (plan) {
        *plan = p;
    }
    return fill;
}

void FerroxEMG::channelIDs(int* ids, int count) {
    // Asked anew on every fill: a host may change which channels are active without reporting it (a
    // profile load, its own rules), and a map kept from an earlier tick would put one muscle's signal
    // under another's name.
    for (int i = 0; i < count; ++i) {
        ids[i] = ChannelID(i);
    }
}

// Each note is logged only when set: a negative resumedAfterMs, a fittedRate of 0 and a reanchored
// count of 0 all mean nothing happened.
void FerroxEMG::logStreamNotes() {
    const Playout::Notes notes = playout_.takeNotes();
    if (notes.stalled) {
        LogError(0, FERROX_LOG_STREAM_STALLED, static_cast<long long>(kStaleAfter.count()));
    }
    if (notes.resumedAfterMs >= 0.0) {
        LogError(0, FERROX_LOG_STREAM_RESUMED, notes.resumedAfterMs);
    }
    if (notes.fittedRate > 0.0) {
        double rate = kDefaultRate;
        // An unreadable rate property leaves the default in the log line.
        GetProperty(kRatePropName, rate);
        LogError(0, FERROX_LOG_STREAM_SCHEDULE, notes.fittedRate, rate, playout_.delayMs());
    }
    if (notes.reanchored != 0) {
        LogError(0, FERROX_LOG_STREAM_REANCHORED, static_cast<long long>(notes.reanchored));
    }
}

// ordered_json keeps the keys in the order written here. fitted_rate_hz is null while no rate has
// been fitted.
void FerroxEMG::logLedger(const Ledger& l, const char* scope, const CaptureLoop::Statistics* capture) {
    nlohmann::ordered_json j = {
        {"scope", scope},
        {"connection", l.connection},
        {"delivery", delivery() == Delivery::EverySample ? "every-sample" : "newest-sample"},
        {"delay_ms", playout_.delayMs()},
        {"device_rate_hz", kDefaultRate},
        {"fitted_rate_hz",
         l.fittedRate > 0.0 ? nlohmann::ordered_json(l.fittedRate) : nlohmann::ordered_json(nullptr)},
        {"reanchors", l.reanchors},
        {"reanchor_blocks", l.reanchorBlocks},
        {"stalls", l.stalls},
        {"first_frame", l.firstFrame},
        {"last_frame", l.lastFrame},
        {"blocks",
         {{"received", l.received},
          {"shown", l.shown},
          {"dropped",
           {{"late", l.droppedLate},
            {"drift", l.droppedDrift},
            {"reanchor", l.droppedReanchor},
            {"overflow", l.droppedOverflow},
            {"unshown", l.droppedUnshown}}},
          {"waiting", l.waiting}}},
        {"frames",
         {{"written", l.written},
          {"new_block", l.newBlock},
          {"repeated", {{"late", l.repeatedLate}, {"drift", l.repeatedDrift}}},
          {"zeros", {{"waiting", l.zerosWaiting}, {"stale", l.zerosStale}, {"no_stream", l.zerosNoStream}}}}},
    };
    double rate = kDefaultRate;
    GetProperty(kRatePropName, rate);
    // Replaces the default with the rate property when it can be read.
    j["device_rate_hz"] = rate;
    // Only the end-of-capture ledger gets the loop's statistics and connection counts; a
    // connection ledger gets the open flag instead.
    if (capture) {
        const SampleReceiver::ConnectionCounts connections = receiver_.takeConnectionCounts();
        j["capture"] = {{"ticks", capture->ticks},
                        {"late_ticks", capture->lateTicks},
                        {"worst_lateness_ms", capture->worstLatenessMs},
                        {"frames_given_up", capture->skippedFrames},
                        {"frames_refused", capture->refusedFrames},
                        {"connections_refused", connections.refused},
                        {"connections_unused", connections.unused}};
    } else {
        j["open"] = l.open;
    }
    LogError(0, FERROX_LOG_LEDGER, j.dump().c_str());
}

CaptureLoop::Fill FerroxEMG::Callbacks::fillValues(float* values, int framesDue,
                                                   CaptureLoop::Clock::time_point firstDue,
                                                   CaptureLoop::Clock::duration period,
                                                   CaptureLoop::Clock::time_point now) {
    // The frame counter before the fill is the ID of the plan's first frame, which framesWritten
    // hands to the playout.
    device_.planFirstID_ = device_.FrameCounter();
    return device_.fillValues(values, framesDue, firstDue, period, now, &device_.plan_);
}

void FerroxEMG::Callbacks::framesWritten(int written) {
    // written may fall short of the plan when the host refused a frame; the plan's remaining
    // frames are asked for again.
    device_.playout_.apply(device_.plan_, written, device_.planFirstID_);
}

bool FerroxEMG::Callbacks::readBetween(CaptureLoop::Clock::time_point now) {
    device_.receiver_.receive(now);
    // True while the playout is placing a stream, which makes the loop read between every two
    // ticks.
    return device_.playout_.placing(now);
}

void FerroxEMG::Callbacks::framesPassed(int frames, CaptureLoop::Clock::time_point lastDue) {
    device_.playout_.pass(frames, lastDue);
}

bool FerroxEMG::Callbacks::writeFrame(const float* row, int count) {
    const int32_t frameID = device_.FrameCounter();
    AnalogSystem::AnalogFrame<float>* frame = device_.BeginFrameUpdate(frameID, true);
    if (!frame) {
        // Returning false leaves the frame counter as it was, so the next tick asks for the same
        // ID.
        device_.LogError(1, FERROX_LOG_FRAME_REFUSED, frameID);
        return false;
    }
    frame->SetID(frameID);
    frame->SetFlag(1);
    frame->SetDeviceID(device_.DeviceIdentity());
    // The frame is sized by the active channels as they are now; a channel enabled since the values were
    // filled has no value this tick, and a reused frame must not show an old one.
    const int channels = frame->ChannelCount();
    // With 8 values and 6 channels, 6 are copied. With 4 values and 6 channels, 4 are copied and
    // the last 2 are zeroed.
    const int written = std::clamp(count, 0, std::max(channels, 0));
    std::copy(row, row + written, frame->Samples());
    std::fill(frame->Samples() + written, frame->Samples() + std::max(written, channels), 0.0f);
    device_.EndFrameUpdate();
    // The counter advances only after a frame has been filled and ended.
    device_.SetFrameCounter(frameID + 1);
    return true;
}

void FerroxEMG::Callbacks::priorityGranted(const char* description) {
    device_.LogError(0, FERROX_LOG_CAPTURE_PRIORITY, description);
}

void FerroxEMG::Callbacks::captureEnded(const CaptureLoop::Statistics& stats, double) {
    // Pending notes are logged first. An open, non-empty connection's ledger comes next, then the
    // capture's own.
    device_.logStreamNotes();
    const Ledger open = device_.playout_.connectionLedger();
    if (open.open && !open.empty()) {
        device_.logLedger(open, "connection", nullptr);
    }
    device_.logLedger(device_.playout_.captureLedger(), "capture", &stats);
}

void FerroxEMG::Callbacks::connectionLedger(const Ledger& ledger) {
    device_.logLedger(ledger, "connection", nullptr);
}

void FerroxEMG::Callbacks::streamEnded(const char* why) {
    device_.LogError(0, FERROX_LOG_STREAM_ENDED, why);
}

void FerroxEMG::Callbacks::streamReplaced() {
    device_.LogError(0, FERROX_LOG_STREAM_REPLACED);
}

void FerroxEMG::Callbacks::acknowledgementsRefused(int error) {
    device_.LogError(0, FERROX_LOG_ACKNOWLEDGEMENTS_REFUSED, error);
}

} // namespace QuillmarkPluginDevices
