/*
 * Implements Thread's per-system steps with pthreads. launch gives a heap ThreadStart to the
 * trampoline. wait joins with no limit, tries once for a zero or negative limit, or otherwise
 * joins against a CLOCK_REALTIME deadline. release detaches a thread that still runs, then frees
 * the Native record.
 */
#include "platform/Thread.h"
#include "platform/ThreadName.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <limits>
#include <pthread.h>

namespace platform {

struct Thread::Native {
    pthread_t thread{};
};

namespace {
void* trampoline(void* start) {
    runThreadStart(static_cast<ThreadStart*>(start));
    return nullptr;
}

// pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline; saturate instead of overflowing.
timespec realtimeDeadline(std::chrono::milliseconds limit) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto maxSeconds = std::numeric_limits<decltype(now.tv_sec)>::max();
    const long long addSeconds = limit.count() / 1000;
    // Carries whole seconds out of the nanoseconds: with tv_nsec 900000000 and a limit of 1500 ms,
    // addSeconds is 1, nanos is 1400000000, seconds becomes 2 and nanos 400000000.
    long long nanos = static_cast<long long>(now.tv_nsec) + (limit.count() % 1000) * 1000000LL;
    long long seconds = addSeconds + nanos / 1000000000LL;
    nanos %= 1000000000LL;
    if (seconds > static_cast<long long>(maxSeconds - now.tv_sec)) {
        now.tv_sec = maxSeconds;
        now.tv_nsec = 999999999L;
        return now;
    }
    now.tv_sec += static_cast<decltype(now.tv_sec)>(seconds);
    now.tv_nsec = static_cast<long>(nanos);
    return now;
}
} // namespace

void nameCurrentThread(const char* name) {
    if (name && name[0] != '\0') {
        ::pthread_setname_np(::pthread_self(), name);
    }
}

Thread::Native* Thread::launch(ThreadProcedure procedure, void* argument, const char* name) {
    auto* native = new Native;
    auto* start = new ThreadStart{procedure, argument, threadName(name)};
    // On failure the new thread never got start, so both records are freed here; on success
    // runThreadStart frees start.
    if (::pthread_create(&native->thread, nullptr, &trampoline, start) != 0) {
        delete start;
        delete native;
        return nullptr;
    }
    return native;
}

Thread::JoinResult Thread::wait(Native& native, const std::chrono::milliseconds* limit) {
    int rc;
    if (!limit) {
        rc = ::pthread_join(native.thread, nullptr);
    } else if (limit->count() <= 0) {
        rc = ::pthread_tryjoin_np(native.thread, nullptr);
    } else {
        const timespec deadline = realtimeDeadline(*limit);
        rc = ::pthread_timedjoin_np(native.thread, nullptr, &deadline);
    }
    // EBUSY from tryjoin and ETIMEDOUT from timedjoin both mean the thread still runs, so the
    // Thread stays held.
    if (rc == ETIMEDOUT || rc == EBUSY) {
        return JoinResult::TimedOut;
    }
    return rc == 0 ? JoinResult::Joined : JoinResult::Failed;
}

void Thread::release(Native* native, bool running) {
    if (running) {
        ::pthread_detach(native->thread);
    }
    delete native;
}

bool Thread::isCurrent() const {
    // held_ is checked first because native_ is null whenever no thread is held.
    return held_ && ::pthread_equal(native_->thread, ::pthread_self()) != 0;
}

} // namespace platform
