/*
 * Drives one capture and fills a caller's CaptureFigures: run starts the device, polls every few
 * ms, reads each newly committed frame in ID order through drainFrames, and feeds each delivered
 * frame to both the figures and CaptureMetrics. Resource readings bracket the capture, one after a
 * warm-up and one before StopCapture, while memory samples go to the metrics every 100 ms. After
 * stopping it drains once more, derives rates and intervals in finishStatistics, and stores the
 * metrics' JSON plus processor and handle figures under timing. nextFrame_ carries across looks,
 * so no ID is read twice and each missing ID is counted once.
 */
#include "tools/common/CaptureRecorder.h"

#include "platform/ResourceUsage.h"
#include "platform/Sleep.h"

#include <algorithm>

namespace ferrox_tools {

namespace {
using Clock = CaptureRecorder::Clock;

constexpr auto kFramePoll = std::chrono::milliseconds(5);
constexpr auto kMemorySampleEvery = std::chrono::milliseconds(100);
// The first resource reading waits this long into the capture: until then the host's frame ring and
// the plug-in's buffers are still being touched for the first time, so resident memory rises without
// anything leaking. Capture start (after warm-up) against capture end is what a soak compares.
constexpr double kWarmUpSeconds = 10.0;
// Room for the frames a capture can deliver beyond its nominal time (start-up, catch-up, stop).
constexpr double kSpareSeconds = 5.0;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double rateOf(AnalogSystem::cPluginDeviceBase& device) {
    // The 1000 preset is what remains when GetProperty does not set the rate.
    double rate = 1000.0;
    device.GetProperty(AnalogSystem::cPluginDeviceBase::kRatePropName, rate);
    return rate;
}

nlohmann::json gapJson(const GapStats& gaps) {
    return {{"count", gaps.count}, {"longest", gaps.longest}};
}

nlohmann::json resourceJson(const std::optional<ResourceSample>& sample) {
    if (!sample) {
        return nullptr;
    }
    return {{"at_seconds", sample->atSeconds},
            {"resident_bytes", sample->residentBytes},
            {"open_handles", sample->openHandles}};
}

// An empty optional becomes JSON null, so the field is still present for the scripts.
template <typename T> nlohmann::json optionalJson(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
} // namespace

nlohmann::json figuresJson(const CaptureFigures& figures) {
    return {
        {"frames", figures.frames},
        {"first_frame", optionalJson(figures.firstFrame)},
        {"last_frame", optionalJson(figures.lastFrame)},
        {"seconds", figures.seconds},
        {"frames_per_second", figures.framesPerSecond},
        {"missing_frame_ids", figures.missingFrameIds},
        {"missing_frames", figures.missingFrames},
        {"commit_interval_ms",
         {{"mean", figures.meanCommitIntervalMs}, {"max", figures.maxCommitIntervalMs}}},
        {"commit_intervals_over_2ms", figures.commitIntervalsOver2Ms},
        {"timing", figures.timing},
        {"zero_frames", figures.zeroFrames},
        {"gaps", {{"zero_frames", gapJson(figures.zeroGaps)}, {"missing_ids", gapJson(figures.missingGaps)}}},
        {"resources",
         {{"start", resourceJson(figures.resourcesStart)}, {"end", resourceJson(figures.resourcesEnd)}}}};
}

// Example: at 1000 Hz a 10 s capture reserves room for 15000 frames; a negative product is clamped
// to 0.
CaptureRecorder::CaptureRecorder(AnalogSystem::cPluginDeviceBase& device, const Options& options,
                                 CaptureFigures& figures)
    : device_(device), options_(options), figures_(figures),
      metrics_(rateOf(device), options.stampChannel, options.sequenceChannel) {
    // A little more than the capture can deliver, so the figures do not move memory mid-run.
    metrics_.reserve(
        static_cast<std::size_t>(std::max(0.0, rateOf(device) * (options_.seconds + kSpareSeconds))));
}

void CaptureRecorder::run(const std::function<void(Clock::time_point now)>& betweenLooks) {
    // Frames are read from the counter's value before StartCapture onward, and usage is read
    // before starting so the processor figure covers the whole capture.
    nextFrame_ = device_.FrameCounter();
    const platform::ResourceUsage usageBefore = platform::currentResourceUsage();
    start_ = Clock::now();
    figures_.started = device_.StartCapture();
    const auto end = start_ + toDuration(options_.seconds);
    auto nextMemorySample = start_;
    // A short capture takes its first reading halfway, so that both readings exist.
    const auto warm = start_ + toDuration(std::min(kWarmUpSeconds, options_.seconds / 2.0));
    while (Clock::now() < end) {
        platform::sleepFor(kFramePoll);
        drainFrames();
        const auto now = Clock::now();
        // Taken once, at the first look at or after the warm-up point.
        if (!figures_.resourcesStart && now >= warm) {
            sampleResources(figures_.resourcesStart);
        }
        if (now >= nextMemorySample) {
            // Stepping by the fixed interval keeps samples on a 100 ms grid from start_; after a
            // stall, each following look takes one sample until the grid catches up.
            nextMemorySample += kMemorySampleEvery;
            metrics_.addMemorySample(secondsBetween(start_, now),
                                     platform::currentResourceUsage().residentBytes);
        }
        if (betweenLooks) {
            betweenLooks(now);
        }
    }
    // Still capturing, like the first reading, so that the two compare like with like.
    sampleResources(figures_.resourcesEnd);
    figures_.stopped = device_.StopCapture();
    // The duration includes StopCapture itself; the drain that follows collects frames committed
    // between the last look and the stop.
    figures_.seconds = secondsBetween(start_, Clock::now());
    drainFrames();
    finishStatistics();
    const platform::ResourceUsage usageAfter = platform::currentResourceUsage();
    figures_.timing = metrics_.toJson();
    // Skipped for a zero duration, which would divide by zero.
    if (figures_.seconds > 0.0) {
        figures_.timing["cpu_seconds_per_second"] = (usageAfter.userSeconds + usageAfter.systemSeconds -
                                                     usageBefore.userSeconds - usageBefore.systemSeconds) /
                                                    figures_.seconds;
    }
    figures_.timing["peak_resident_bytes"] = usageAfter.peakResidentBytes;
    figures_.timing["open_handles_before"] = usageBefore.openHandles;
    figures_.timing["open_handles_after"] = usageAfter.openHandles;
    figures_.timing["stamp_channel"] = options_.stampChannel;
}

void CaptureRecorder::sampleResources(std::optional<ResourceSample>& sample) const {
    const platform::ResourceUsage usage = platform::currentResourceUsage();
    sample = ResourceSample{secondsBetween(start_, Clock::now()), usage.residentBytes, usage.openHandles};
}

void CaptureRecorder::drainFrames() {
    // Every ID up to the newest is tried; a failed read counts as missing, extends the missing run
    // and is listed while under kMaxListedMissing. Only delivered frames feed zeroRuns_, so a
    // missing ID between two zero frames does not split their run.
    const int32_t newest = device_.GetMostRecentFrameID();
    for (; nextFrame_ <= newest; ++nextFrame_) {
        int64_t committedNs = 0;
        const bool read = device_.ReadFrame(nextFrame_, samples_, committedNs);
        missingRuns_.add(!read);
        if (!read) {
            ++figures_.missingFrames;
            if (figures_.missingFrameIds.size() < CaptureFigures::kMaxListedMissing) {
                figures_.missingFrameIds.push_back(nextFrame_);
            }
            continue;
        }
        // The first delivered frame anchors the commit span; each later one measures its interval
        // from the previous delivered frame, so one interval can cover missing IDs.
        if (figures_.frames == 0) {
            figures_.firstFrame = nextFrame_;
            firstCommitNs_ = committedNs;
        } else {
            const double interval = static_cast<double>(committedNs - lastCommitNs_) / 1e6;
            intervalSumMs_ += interval;
            figures_.maxCommitIntervalMs = std::max(figures_.maxCommitIntervalMs, interval);
            if (interval > 2.0) {
                ++figures_.commitIntervalsOver2Ms;
            }
        }
        lastCommitNs_ = committedNs;
        const bool zeros = !samples_.empty() &&
                           std::all_of(samples_.begin(), samples_.end(), [](float v) { return v == 0.0f; });
        figures_.zeroFrames += zeros ? 1 : 0;
        zeroRuns_.add(zeros);
        metrics_.addFrame(nextFrame_, committedNs, samples_);
        if (options_.onFrame) {
            options_.onFrame(nextFrame_, committedNs, samples_);
        }
        figures_.lastFrame = nextFrame_;
        ++figures_.frames;
        if (options_.keepFrames) {
            figures_.rows.push_back(FrameRow{nextFrame_, samples_});
        }
    }
}

// The rate uses frames − 1 intervals over the commit span: 1001 frames spanning 1.0 s give 1000
// per second. With fewer than two frames it falls back to frames over the capture seconds; a zero
// span leaves the rate at 0.
void CaptureRecorder::finishStatistics() {
    figures_.zeroGaps = GapStats{zeroRuns_.runs(), zeroRuns_.longest()};
    figures_.missingGaps = GapStats{missingRuns_.runs(), missingRuns_.longest()};
    if (figures_.frames >= 2) {
        const double spanSeconds = static_cast<double>(lastCommitNs_ - firstCommitNs_) / 1e9;
        figures_.meanCommitIntervalMs = intervalSumMs_ / static_cast<double>(figures_.frames - 1);
        if (spanSeconds > 0.0) {
            figures_.framesPerSecond = static_cast<double>(figures_.frames - 1) / spanSeconds;
        }
    } else if (figures_.seconds > 0.0) {
        figures_.framesPerSecond = static_cast<double>(figures_.frames) / figures_.seconds;
    }
}

} // namespace ferrox_tools
