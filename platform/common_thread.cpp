/*
 * Holds Thread's system-independent steps. Joins go through finishJoin, which releases the thread
 * only after wait reports Joined, and the destructor joins or, on the thread itself, lets it go.
 */
#include "platform/Thread.h"
#include "platform/ThreadName.h"

namespace platform {

int runThreadStart(ThreadStart* start) {
    // Copied first so the record is freed before the procedure runs, however long that takes.
    const ThreadStart record = *start;
    delete start;
    nameCurrentThread(record.name.data());
    return record.procedure(record.argument);
}

Thread::~Thread() {
    if (!held_) {
        return;
    }
    if (isCurrent()) {
        // A thread cannot wait for itself; it is let go, and the system frees it when it ends.
        release(native_, true);
        native_ = nullptr;
        held_ = false;
        return;
    }
    join();
}

bool Thread::start(ThreadProcedure procedure, void* argument, const char* name) {
    if (held_ || !procedure) {
        return false;
    }
    native_ = launch(procedure, argument, name);
    held_ = native_ != nullptr;
    return held_;
}

Thread::JoinResult Thread::joinFor(std::chrono::milliseconds limit) {
    return finishJoin(&limit);
}

Thread::JoinResult Thread::join() {
    return finishJoin(nullptr);
}

Thread::JoinResult Thread::finishJoin(const std::chrono::milliseconds* limit) {
    if (!held_) {
        return JoinResult::NotStarted;
    }
    // A thread waiting for itself would never return, so this fails and leaves the thread held.
    if (isCurrent()) {
        return JoinResult::Failed;
    }
    const JoinResult result = wait(*native_, limit);
    if (result == JoinResult::Joined) {
        release(native_, false);
        native_ = nullptr;
        held_ = false;
    }
    return result;
}

} // namespace platform
