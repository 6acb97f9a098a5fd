#pragma once

#include "platform/Sleep.h"
#include "platform/PacingTimer.h"
#include "platform/Thread.h"
#include "platform/ThreadPriority.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace QuillmarkPluginDevices {

// The capture thread: keeps the device's schedule (frame k due at start + k periods), writes the frames
// each tick brings due, catches up after a late tick, and counts what happened. A frame the host refuses
// keeps its place on the schedule: the next tick writes it, before the frames that fell due since. What goes
// into a frame and how a frame reaches the host is its device's (Device below).
//
// start() runs the thread; stop() is the one stop signal and joins, within a bound when asked. A stop
// that gave up waiting leaves the thread held: start() refuses until it has ended, and a later stop()
// or the destructor joins it.
class CaptureLoop {
public:
    using Clock = platform::SteadyClock;

    // A capture thread held up by the system writes the frames that fell due meanwhile, so frame IDs
    // keep in step with the clock; only a hold-up longer than this (a suspended machine, a debugger)
    // gives up those frames and starts a new schedule.
    static constexpr std::chrono::milliseconds kCatchUpLimit{250};
    // Where sleeps end to well under a tick, the stream is also read once between two ticks, every
    // kReadBetweenEvery ticks on average, at a place in the tick that differs each time. A read stamps
    // what it brings with when it returned, the latest they can have arrived; a sender in step with the
    // device delivers at the same place in every tick, so reads at the ticks alone would place its
    // schedule late by that place, up to a tick, for as long as the two stay in step. The reads between
    // find its blocks soon after they came. The gaps between them vary too (kReadBetweenEvery / 2 to
    // 3 kReadBetweenEvery / 2): at a fixed gap they would never fall in the ticks of a sender that writes
    // in bursts whose period shares a factor with it. While the device asks for it (a stream it is
    // placing), they come every tick. And every tick ends with a read once its frames are written: a
    // sender woken by the same timer as the capture thread (two programs under one scheduler's timer)
    // writes just after the tick's read, and what it sent would otherwise wait a whole tick.
    static constexpr int64_t kReadBetweenEvery = 32;
    // The periods the schedule can keep: a shorter one would truncate to nothing in the clock's ticks (and
    // be divided by), a longer one overflow the catch-up arithmetic.
    static constexpr std::chrono::duration<double> kShortestPeriod{10e-6};
    static constexpr std::chrono::duration<double> kLongestPeriod{10.0};
    static bool schedulable(double rate) {
        return rate > 0.0 && 1.0 / rate >= kShortestPeriod.count() && 1.0 / rate <= kLongestPeriod.count();
    }

    // One fill: `frames` rows, row f at values + f * rowStride (a stride of 0: row 0 serves every
    // frame), each holding the first `rowValues` of the `valuesPerFrame` active channels' values.
    struct Fill {
        int valuesPerFrame = 0;
        int rowValues = 0;
        int frames = 0;
        int rowStride = 0;
    };

    struct Statistics {
        int64_t ticks = 0;
        int64_t frames = 0;
        int64_t lateTicks = 0;     // woke after the next tick was due, so wrote catch-up frames
        int64_t skippedFrames = 0; // given up after hold-ups longer than kCatchUpLimit
        int64_t refusedFrames = 0; // the host had no frame to give
        double worstLatenessMs = 0.0;
    };

    // What the loop asks of its device and tells it. Called on the capture thread only.
    class Device {
    public:
        // Up to `framesDue` frames' values into `values`, at `now`; the first frame is due at `firstDue`,
        // the others `period` apart.
        virtual Fill fillValues(float* values, int framesDue, Clock::time_point firstDue,
                                Clock::duration period, Clock::time_point now) = 0;
        // One frame into the host from `count` values; false when the host had no frame to give (the
        // frame counter then stays).
        virtual bool writeFrame(const float* row, int count) = 0;
        // The first `written` frames of the last fill reached the host; the others are asked for again.
        virtual void framesWritten(int written) = 0;
        // `frames` frames, the last due at `lastDue`, fell due but are not written: no channel is active,
        // or the capture was held up beyond kCatchUpLimit.
        virtual void framesPassed(int frames, Clock::time_point lastDue) = 0;
        // Reads what has arrived, at `now`, between two ticks (see kReadBetweenEvery). True while it
        // would be read between every two ticks.
        virtual bool readBetween(Clock::time_point now) = 0;
        // The capture thread's scheduling, as the system granted it.
        virtual void priorityGranted(const char* description) = 0;
        // The capture is over.
        virtual void captureEnded(const Statistics& statistics, double rate) = 0;

    protected:
        ~Device() = default;
    };

    // `valuesCapacity` floats for the fills, allocated here once. `sleepModel` paces the ticks; the
    // default reads FERROX_SLEEP_MODEL, so a benchmark can run the capture on a model of a coarser timer.
    CaptureLoop(Device& device, int valuesCapacity,
                platform::SleepModel sleepModel = platform::sleepModelFromEnvironment());
    ~CaptureLoop();
    CaptureLoop(const CaptureLoop&) = delete;
    CaptureLoop& operator=(const CaptureLoop&) = delete;

    // Runs the schedule at `rate` frames a second, on a thread of real-time priority when `realtime`
    // asks for it and the system grants it. True when already running; false when the rate is not
    // schedulable, the thread could not be created or an earlier thread has not ended yet.
    bool start(double rate, bool realtime = true);
    // Stops the schedule; true once the thread has ended, false when it did not end within `limit`.
    bool stop(std::chrono::milliseconds limit);
    void stop();
    bool running() const;

    // What the last (or the running) capture measured against its schedule.
    Statistics statistics() const;

private:
    static int CaptureThread(void* loop);
    void run();

    Device& device_;
    std::vector<float> values_;
    double rate_ = 1000.0;
    bool realtime_ = true;
    // The one stop signal, whose sleeps also pace the ticks.
    platform::PacingTimer stop_;
    mutable std::mutex statisticsMutex_;
    Statistics statistics_;
    platform::Thread thread_;
};

} // namespace QuillmarkPluginDevices
