#include "device/CaptureLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace QuillmarkPluginDevices {

CaptureLoop::CaptureLoop(Device& device, int valuesCapacity, platform::SleepModel sleepModel)
    : device_(device), values_(static_cast<std::size_t>(std::max(valuesCapacity, 1)), 0.0f),
      stop_(sleepModel) {}

CaptureLoop::~CaptureLoop() {
    stop();
}

bool CaptureLoop::start(double rate, bool realtime) {
    if (thread_.held()) {
        if (!stop_.raised()) {
            return true; // already capturing: start nothing
        }
        // An earlier stop gave up waiting; only start again once that thread has ended.
        if (thread_.joinFor(std::chrono::milliseconds(0)) != platform::Thread::JoinResult::Joined) {
            return false;
        }
    }
    if (!schedulable(rate)) {
        return false;
    }
    rate_ = rate;
    realtime_ = realtime;
    stop_.reset();
    if (!thread_.start(&CaptureLoop::CaptureThread, this, "ferrox-capture")) {
        stop_.raise();
        return false;
    }
    return true;
}

bool CaptureLoop::stop(std::chrono::milliseconds limit) {
    stop_.raise();
    if (!thread_.held()) {
        return true;
    }
    return thread_.joinFor(limit) == platform::Thread::JoinResult::Joined;
}

void CaptureLoop::stop() {
    stop_.raise();
    if (thread_.held()) {
        thread_.join();
    }
}

bool CaptureLoop::running() const {
    return thread_.held() && !stop_.raised();
}

CaptureLoop::Statistics CaptureLoop::statistics() const {
    std::lock_guard<std::mutex> lock(statisticsMutex_);
    return statistics_;
}

int CaptureLoop::CaptureThread(void* loop) {
    static_cast<CaptureLoop*>(loop)->run();
    return 0;
}

void CaptureLoop::run() {
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_));
    // Bounded by the frames a host keeps, whatever the rate: a longer burst would only overwrite itself.
    constexpr double kMostCatchUpFrames = 4096.0;
    constexpr int64_t kLeastCatchUpFrames = 10;
    const int64_t catchUpFrames = std::max<int64_t>(
        kLeastCatchUpFrames,
        static_cast<int64_t>(
            std::min(std::chrono::duration<double>(kCatchUpLimit).count() * rate_, kMostCatchUpFrames)));
    // Kept with the fine timer too: other waits of the process still go by the system's tick.
    const platform::TimerResolution timerResolution;
    // Given back when the thread ends. A thread of real-time priority must never keep a core to itself:
    // every tick sleeps, for a moment at least, even one that starts late.
    const platform::RealtimePriority priority(realtime_);
    // The line that tells the thread's scheduling tells its pacing too: both decide how late a tick is.
    device_.priorityGranted((priority.description() + "; paced by " + stop_.description()).c_str());
    constexpr auto kLeastSleep = std::chrono::microseconds(100);

    Statistics stats;
    {
        std::lock_guard<std::mutex> lock(statisticsMutex_);
        statistics_ = stats;
    }
    // Frame k is due at start + k * period; frames follow the schedule, not the time the work took.
    const auto start = Clock::now();
    int64_t next = 0; // the next frame to write
    int64_t wake = 0; // the frame whose time the next wake waits for
    constexpr double kGoldenFraction = 0.6180339887498949;
    constexpr double kSilverFraction = 0.41421356237309515;
    double place = 0.0;
    double gap = 0.0;
    int64_t readBetweenAt = kReadBetweenEvery;

    while (!stop_.raised()) {
        const auto due = start + period * wake;
        if (!stop_.sleepUntil(std::max(due, Clock::now() + kLeastSleep))) {
            break;
        }
        const auto now = Clock::now();
        const int64_t dueThrough = (now - start) / period + 1; // frames due up to now
        stats.worstLatenessMs =
            std::max(stats.worstLatenessMs, std::chrono::duration<double, std::milli>(now - due).count());
        ++stats.ticks;
        if (dueThrough - wake > 1) {
            ++stats.lateTicks;
        }
        wake = dueThrough;
        int64_t framesDue = dueThrough - next;
        if (framesDue > catchUpFrames) {
            // Held up for longer than catch-up covers: the frames beyond it are gone.
            const int64_t given = framesDue - catchUpFrames;
            stats.skippedFrames += given;
            device_.framesPassed(static_cast<int>(std::min<int64_t>(given, std::numeric_limits<int>::max())),
                                 start + period * (next + given - 1));
            next += given;
            framesDue = catchUpFrames;
        }

        // Each fill serves as many of the frames due as it has rows for.
        while (framesDue > 0) {
            const Fill fill = device_.fillValues(values_.data(), static_cast<int>(framesDue),
                                                 start + period * next, period, now);
            if (fill.valuesPerFrame <= 0 || fill.frames <= 0) {
                device_.framesPassed(static_cast<int>(framesDue), start + period * (next + framesDue - 1));
                next += framesDue;
                break;
            }
            const int frames = static_cast<int>(std::min<int64_t>(fill.frames, framesDue));
            int written = 0;
            for (; written < frames; ++written) {
                if (!device_.writeFrame(values_.data() +
                                            static_cast<std::ptrdiff_t>(written) * fill.rowStride,
                                        fill.rowValues)) {
                    ++stats.refusedFrames;
                    break;
                }
            }
            device_.framesWritten(written);
            stats.frames += written;
            next += written;
            if (written < frames) {
                break; // the host has no frame now; the next tick asks for the same ID again
            }
            framesDue -= frames;
        }
        if (stop_.fine()) {
            // What landed while this tick's frames were written is read now, not a tick later: a sender
            // woken by the same timer as this thread writes just after it, so every block it sends would
            // otherwise be stamped most of a tick late.
            device_.readBetween(Clock::now());
        }
        if ((stats.ticks & 0x3FF) == 0) {
            std::lock_guard<std::mutex> lock(statisticsMutex_);
            statistics_ = stats;
        }
        if (stop_.fine() && stats.ticks >= readBetweenAt) {
            // A place from 5 % to 95 % of the way to the next tick, and the gap to the next such read,
            // each from a Weyl sequence of its own: spread evenly.
            place = std::fmod(place + kGoldenFraction, 1.0);
            gap = std::fmod(gap + kSilverFraction, 1.0);
            readBetweenAt =
                stats.ticks + kReadBetweenEvery / 2 + static_cast<int64_t>(gap * kReadBetweenEvery);
            const auto at =
                start + period * wake -
                std::chrono::duration_cast<Clock::duration>(period * (1.0 - (0.05 + 0.9 * place)));
            if (Clock::now() < at) {
                if (!stop_.sleepUntil(at)) {
                    break;
                }
                if (device_.readBetween(Clock::now())) {
                    readBetweenAt = stats.ticks + 1;
                }
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(statisticsMutex_);
        statistics_ = stats;
    }
    device_.captureEnded(stats, rate_);
}

} // namespace QuillmarkPluginDevices
