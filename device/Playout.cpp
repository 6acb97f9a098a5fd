#include "device/Playout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace QuillmarkPluginDevices {

void Ledger::add(const Ledger& o) {
    received += o.received;
    shown += o.shown;
    droppedLate += o.droppedLate;
    droppedDrift += o.droppedDrift;
    droppedReanchor += o.droppedReanchor;
    droppedOverflow += o.droppedOverflow;
    droppedUnshown += o.droppedUnshown;
    waiting += o.waiting;
    written += o.written;
    newBlock += o.newBlock;
    repeatedLate += o.repeatedLate;
    repeatedDrift += o.repeatedDrift;
    zerosWaiting += o.zerosWaiting;
    zerosStale += o.zerosStale;
    zerosNoStream += o.zerosNoStream;
    stalls += o.stalls;
    reanchors += o.reanchors;
    reanchorBlocks += o.reanchorBlocks;
    if (o.firstFrame >= 0 && (firstFrame < 0 || o.firstFrame < firstFrame)) {
        firstFrame = o.firstFrame;
    }
    lastFrame = std::max(lastFrame, o.lastFrame);
    if (o.fittedRate > 0.0) {
        fittedRate = o.fittedRate;
    }
}

Playout::Playout() : ring_(kCapacity) {}

double Playout::seconds(Clock::time_point t) const {
    return std::chrono::duration<double>(t - origin_).count();
}

void Playout::start(double deviceRate, double delayMs, Mode mode, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceRate_ = deviceRate > 0.0 && std::isfinite(deviceRate) ? deviceRate : 1000.0;
    delay_ =
        std::clamp(std::isfinite(delayMs) ? delayMs : kDefaultDelayMs, kLeastDelayMs, kMostDelayMs) / 1000.0;
    mode_ = mode;
    origin_ = now;
    // A block the last capture read in part is completed by the bytes that follow: its start moves to
    // where the new numbering puts it, so the stream keeps its boundaries.
    const std::size_t partial = partial_;
    auto* bytes = reinterpret_cast<unsigned char*>(ring_.data());
    std::memmove(bytes, bytes + slot(nextIndex_) * SampleBlock::kBytes, partial);
    resetStream();
    partial_ = partial;
    lastArrival_ = now;
    capture_ = Ledger{};
    capture_.connection = connected_ ? 1 : 0;
    notes_ = Notes{};
}

void Playout::setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

Playout::Mode Playout::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

double Playout::delayMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_ * 1000.0;
}

void Playout::resetStream() {
    ++segment_;
    const uint64_t connection = ledger_.connection;
    ledger_ = Ledger{};
    ledger_.connection = connection;
    nextIndex_ = 0;
    partial_ = 0;
    offset_ = 0;
    stalled_ = false;
    rateNoted_ = false;
    cursor_ = Cursor{};
    fit_.reset(deviceRate_, 1.0 / deviceRate_);
    line_ = ScheduleFit::Line{};
    recountAt_ = std::numeric_limits<double>::infinity();
}

std::optional<Ledger> Playout::closeConnection() {
    if (!connected_) {
        return std::nullopt;
    }
    Ledger done = ledger_;
    // What still waits never reaches a frame now.
    done.droppedUnshown += static_cast<uint64_t>(nextIndex_ - cursor_.waitFirst);
    done.waiting = 0;
    done.fittedRate = fit_.rateFitted() ? fit_.line().rate : 0.0;
    capture_.add(done);
    if (done.empty()) {
        return std::nullopt;
    }
    return done;
}

std::optional<Ledger> Playout::restart(Clock::time_point now, uint64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Ledger> done = closeConnection();
    connected_ = true;
    ledger_.connection = connection;
    resetStream();
    lastArrival_ = now;
    ++capture_.connection;
    return done;
}

std::optional<Ledger> Playout::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Ledger> done = closeConnection();
    connected_ = false;
    resetStream();
    return done;
}

unsigned char* Playout::space(std::size_t& bytes, uint64_t& segment) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto oldest = [this] { return cursor_.current >= 0 ? cursor_.current : cursor_.waitFirst; };
    // The slot of the block being completed must be free: a full ring gives up its oldest blocks, the one
    // last shown first (a repeat then finds nothing to repeat), then the oldest waiting; enough of them
    // for a read of a few blocks, so that a flood is read in few calls.
    const auto full = static_cast<int64_t>(kCapacity);
    const int64_t room = nextIndex_ - oldest() >= full ? full - kOverflowRoom : full - 1;
    while (nextIndex_ - oldest() > room) {
        if (cursor_.current >= 0) {
            cursor_.current = -1;
            cursor_.showing = cursor_.placed = false;
        } else {
            ++cursor_.waitFirst;
            ++ledger_.droppedOverflow;
        }
    }
    const auto free = static_cast<std::size_t>(full - (nextIndex_ - oldest()));
    const std::size_t first = slot(nextIndex_);
    const std::size_t slots = std::min(free, kCapacity - first);
    bytes = slots * SampleBlock::kBytes - partial_;
    segment = segment_;
    return reinterpret_cast<unsigned char*>(ring_[first].values.data()) + partial_;
}

std::size_t Playout::commitBytes(std::size_t bytes, uint64_t segment, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (segment != segment_) {
        return 0; // read for blocks that have since started again
    }
    partial_ += bytes;
    const auto complete = static_cast<int64_t>(partial_ / SampleBlock::kBytes);
    partial_ %= SampleBlock::kBytes;
    if (complete == 0) {
        return 0;
    }
    if (nextIndex_ == 0 || now - lastArrival_ > kStaleAfter) {
        // A connection's first blocks, or the first after a stall: the schedule starts afresh from them (a
        // sender that went quiet for that long may come back anywhere on its own).
        firstArrival_ = now;
        if (nextIndex_ > 0) {
            fit_.reset(deviceRate_, 1.0 / deviceRate_);
            line_ = ScheduleFit::Line{};
            recountAt_ = std::numeric_limits<double>::infinity();
            cursor_.lastTarget = cursor_.waitFirst - 1;
        }
    }
    nextIndex_ += complete;
    ledger_.received += static_cast<uint64_t>(complete);
    if (stalled_) {
        stalled_ = false;
        notes_.resumedAfterMs = std::chrono::duration<double, std::milli>(now - lastArrival_).count();
    }
    lastArrival_ = now;
    // Only the newest of blocks that arrived together tells the schedule: it waited least.
    const ScheduleFit::Line fitted = fit_.line();
    const int64_t step = fit_.add(static_cast<double>(nextIndex_ - 1 + offset_), seconds(now));
    if (step != 0) {
        if (!(recountAt_ < std::numeric_limits<double>::infinity())) {
            lineBeforeStep_ = line_;
            fitBeforeStep_ = fitted;
        }
        recountAt_ = seconds(now) + kRecountAfterStep;
        sinceStep_ = std::numeric_limits<double>::infinity();
        reanchor(step);
        // The frames keep the schedule they had: the sender's blocks are numbered on by the count, which
        // recount() checks once arrivals since the skip tell how late they are read. The schedule fitted
        // since the skip is no better: a fit under few arrivals lies late by up to a read tick.
        line_ = lineBeforeStep_;
    }
    followFit(seconds(now));
    if (recountAt_ < std::numeric_limits<double>::infinity()) {
        sinceStep_ = std::min(
            sinceStep_, seconds(now) - fitBeforeStep_.at(static_cast<double>(nextIndex_ - 1 + offset_)));
        if (seconds(now) >= recountAt_) {
            recount(seconds(now));
        }
    }
    if (!rateNoted_ && fit_.rateFitted()) {
        rateNoted_ = true;
        notes_.fittedRate = fit_.line().rate;
    }
    // Blocks whose frame has passed are never shown; unless the arrivals sit a step above the schedule,
    // which may yet be moved to them.
    if (mode_ == Mode::EverySample && !fit_.aboveLine()) {
        dropBefore(cursor_, cursor_.lastTarget + 1, &ledger_);
    }
    return static_cast<std::size_t>(complete);
}

void Playout::reanchor(int64_t blocks) {
    offset_ += blocks;
    ++ledger_.reanchors;
    passOver(blocks, cursor_.current);
}

void Playout::passOver(int64_t blocks, int64_t least) {
    ledger_.reanchorBlocks += blocks;
    notes_.reanchored += blocks;
    // The frames stand as far along the schedule as before; on the connection's blocks that is `blocks`
    // fewer: the sender skipped them.
    cursor_.lastTarget = std::max(least, cursor_.lastTarget - blocks);
    const int64_t end = std::min(cursor_.lastTarget + 1, nextIndex_);
    if (end > cursor_.waitFirst) {
        ledger_.droppedReanchor += static_cast<uint64_t>(end - cursor_.waitFirst);
        cursor_.waitFirst = end;
    }
}

void Playout::recount(double now) {
    recountAt_ = std::numeric_limits<double>::infinity();
    if (!cursor_.showing || !(lineBeforeStep_.rate > 0.0) || !(fitBeforeStep_.rate > 0.0) ||
        !(sinceStep_ < std::numeric_limits<double>::infinity())) {
        // Nothing to check the count against: the frames take the schedule fitted since, as a new stream's.
        line_ = fit_.line();
        shownSince_ = now;
        return;
    }
    // A skip's count comes from a short watch, taken down to whole blocks: it may be a block short (a
    // sender that jitters). The arrivals since, stamped finely as well, lie above the schedule fitted
    // before the skip by the blocks the count missed: the frames keep their place against their own
    // schedule before it, moved by the whole blocks really skipped. (Taking the block nearest their place
    // afresh would slip a stream whose place lies near the middle of a block, either way.)
    const double rate = fitBeforeStep_.rate;
    const auto missed = static_cast<int64_t>(std::floor(sinceStep_ * rate + ScheduleFit::kCountMargin));
    if (missed != 0) {
        // Too few counted, the frames ran ahead of the stream: they show their block again while it
        // catches up.
        passOver(missed, cursor_.current - std::max<int64_t>(missed, 0));
    }
    line_ = ScheduleFit::Line{lineBeforeStep_.t0 + static_cast<double>(missed) / lineBeforeStep_.rate,
                              lineBeforeStep_.rate};
}

bool Playout::staleAt(Clock::time_point now) const {
    return connected_ && now - lastArrival_ > kStaleAfter;
}

bool Playout::stale(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return staleAt(now);
}

bool Playout::placing(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ && mode_ == Mode::EverySample && nextIndex_ > 0 &&
           (now - firstArrival_ < kPlacing || fit_.wantsFineStamps() ||
            recountAt_ < std::numeric_limits<double>::infinity());
}

Playout::Clock::time_point Playout::lastArrival() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastArrival_;
}

void Playout::followFit(double now) {
    const ScheduleFit::Line& fitted = fit_.line();
    const double since = now - lineSince_;
    lineSince_ = now;
    if (!cursor_.showing) {
        shownSince_ = now;
    }
    placeAgain_ = cursor_.showing && now - seconds(firstArrival_) >= kPlaceAgain;
    if (cursor_.showing && recountAt_ < std::numeric_limits<double>::infinity()) {
        return; // kept until the skip's count is checked
    }
    if (line_.rate <= 0.0 || !cursor_.showing || now - shownSince_ < kSettle) {
        // Nothing shown to keep in step with, or the fit is still settling in the stream's first moments:
        // the frames take the fitted schedule as it is.
        line_ = fitted;
        return;
    }
    // The fit's place wanders by a fraction of a read tick, and its rate by a few hundred ppm, with the
    // arrivals that happen to lie lowest in its window. The frames follow it through a second-order
    // loop: their place moves by a share of the difference, and their rate takes up what is left over
    // time, so a rate the frames got wrong leaves no lasting offset and the fit's wander is averaged out.
    // The loop is wide while the stream is new (the first rate, from a second of arrivals, may be a few
    // hundred ppm off) and narrows as it goes on. A difference beyond the fit's wander is a schedule
    // that really moved: taken at once.
    const double here = line_.indexAt(now);
    const double off = fitted.indexAt(now) - here;
    if (std::fabs(off) > kWanderMs / 1000.0 * line_.rate) {
        line_ = fitted;
        return;
    }
    const double elapsed = std::max(since, 0.0);
    const double width = std::max(kLoopNarrowest, kLoopWidthSeconds / std::max(now - shownSince_, kSettle));
    const double rate = line_.rate + width * width * off * elapsed;
    const double move = std::min(1.0, 2.0 * width * elapsed) * off;
    line_ = ScheduleFit::Line{now - (here + move) / rate, rate};
}

int64_t Playout::targetAt(Clock::time_point due, int64_t lastTarget) const {
    // A frame's place on the schedule, half a block on: the block nearest to D behind it.
    const double x = line_.indexAt(seconds(due) + kReadLag - delay_) - static_cast<double>(offset_) + 0.5;
    constexpr double kFar = 1.0e15;
    const auto n = static_cast<int64_t>(std::floor(std::clamp(x, -kFar, kFar)));
    if (lastTarget < 0) {
        return n;
    }
    // Each frame takes the block after the last one's unless its place has moved off that by more than a
    // band, either way. Arrivals are stamped when they were read, so the fitted schedule wanders by the
    // read's own lateness, and a sender in step with the device whose blocks fall near a frame boundary
    // would otherwise slip back and forth on it. A block so reaches its frame within half a block and the
    // band of D; the first block of a stream within half a block of it, so the fit must wander by the band
    // before a stream in step slips at all. Drift slips once its phase has crossed the band.
    const double band = std::clamp(kSlipBand * line_.rate, kLeastSlipBand, kMostSlipBand);
    const double ahead = x - static_cast<double>(lastTarget + 1);
    if (ahead >= -band && ahead < 1.0 + band) {
        return lastTarget + 1;
    }
    return n;
}

Playout::Plan::Frame Playout::decide(const Cursor& cursor, Clock::time_point due,
                                     Clock::time_point now) const {
    Plan::Frame f;
    if (!connected_) {
        f.shows = Shows::ZerosNoStream;
        return f;
    }
    if (mode_ == Mode::EverySample && line_.rate > 0.0) {
        f.placed = placeAgain_ && !cursor.placed;
        f.target = targetAt(due, f.placed ? -1 : cursor.lastTarget);
    }
    if (staleAt(now)) {
        f.shows = Shows::ZerosStale;
        return f;
    }
    const bool canRepeat = cursor.showing && cursor.current >= 0;
    auto repeat = [&](Shows kind) {
        f.shows = canRepeat ? kind : Shows::ZerosWaiting;
        f.block = canRepeat ? cursor.current : -1;
    };
    if (mode_ == Mode::NewestSample) {
        f.target = nextIndex_ - 2;
        if (f.target >= 0 && f.target > cursor.current && f.target >= cursor.waitFirst) {
            f.shows = Shows::NewBlock;
            f.block = f.target;
        } else {
            repeat(Shows::RepeatedDrift);
        }
        return f;
    }
    if (line_.rate <= 0.0 || now - firstArrival_ < kSettleFirst) {
        // A connection's first moments bring what waited in it before the capture (or the connection)
        // began, often in a few pieces: the schedule is known once they are in.
        f.shows = Shows::ZerosWaiting;
        return f;
    }
    if (f.target <= cursor.lastTarget) {
        repeat(Shows::RepeatedDrift); // no block fell due in this frame
    } else if (f.target >= cursor.waitFirst && f.target < nextIndex_) {
        f.shows = Shows::NewBlock;
        f.block = f.target;
    } else {
        repeat(Shows::RepeatedLate); // the block due has not arrived
    }
    return f;
}

void Playout::dropBefore(Cursor& cursor, int64_t end, Ledger* ledger) const {
    end = std::min(end, nextIndex_);
    if (end <= cursor.waitFirst) {
        return;
    }
    if (ledger && !cursor.showing) {
        // While frames show nothing of the stream (its first moments, or since a stall), what lies below
        // the first target is a backlog (blocks that waited in the connection before the capture began, or
        // a sender's catch-up after a stall): no frame was ever written for them.
        ledger->droppedUnshown += static_cast<uint64_t>(end - cursor.waitFirst);
    } else if (ledger) {
        const int64_t lateEnd = std::clamp(cursor.lastTarget + 1, cursor.waitFirst, end);
        ledger->droppedLate += static_cast<uint64_t>(lateEnd - cursor.waitFirst);
        ledger->droppedDrift += static_cast<uint64_t>(end - lateEnd);
    }
    cursor.waitFirst = end;
}

void Playout::advance(Cursor& cursor, const Plan::Frame& f, Ledger* ledger) const {
    cursor.placed = cursor.placed || f.placed;
    switch (f.shows) {
    case Shows::NewBlock:
        dropBefore(cursor, f.block, ledger);
        cursor.current = f.block;
        cursor.waitFirst = std::max(cursor.waitFirst, f.block + 1);
        cursor.lastTarget = std::max(cursor.lastTarget, f.target);
        cursor.showing = true;
        if (ledger) {
            ++ledger->shown;
            ++ledger->newBlock;
        }
        return;
    case Shows::RepeatedLate:
        // What arrived below the block due is passed over, unless the schedule may yet move back to it.
        if (!fit_.aboveLine()) {
            dropBefore(cursor, f.target, ledger);
        }
        cursor.lastTarget = std::max(cursor.lastTarget, f.target);
        if (ledger) {
            ++ledger->repeatedLate;
        }
        return;
    case Shows::RepeatedDrift:
        if (ledger) {
            ++ledger->repeatedDrift;
        }
        return;
    case Shows::ZerosWaiting:
        if (mode_ == Mode::EverySample) {
            cursor.lastTarget = std::max(cursor.lastTarget, f.target);
        }
        cursor.showing = cursor.placed = false;
        if (ledger) {
            ++ledger->zerosWaiting;
        }
        return;
    case Shows::ZerosStale:
        cursor.lastTarget = std::max(cursor.lastTarget, f.target);
        cursor.showing = cursor.placed = false;
        if (ledger) {
            ++ledger->zerosStale;
        }
        return;
    case Shows::ZerosNoStream:
        cursor.showing = cursor.placed = false;
        if (ledger) {
            ++ledger->zerosNoStream;
        }
        return;
    }
}

void Playout::apply(const Plan& plan, int written, int32_t firstFrameID) {
    std::lock_guard<std::mutex> lock(mutex_);
    written = std::clamp(written, 0, plan.frames);
    const bool sameBlocks = plan.segment == segment_;
    for (int i = 0; i < written; ++i) {
        const Plan::Frame& f = plan.frame[i];
        // Frames planned for blocks that have since started again (a connection taken meanwhile) were
        // written all the same: the capture counts them, the new connection does not.
        Ledger& ledger = f.shows == Shows::ZerosNoStream || !sameBlocks ? capture_ : ledger_;
        if (sameBlocks) {
            advance(cursor_, f, &ledger);
            if (f.shows == Shows::ZerosStale && !stalled_) {
                stalled_ = true;
                ++ledger_.stalls;
                notes_.stalled = true;
            }
        } else {
            Cursor scratch;
            advance(scratch, f, &ledger);
            if (f.shows == Shows::NewBlock && capture_.droppedUnshown > 0) {
                // The closed connection counted this block as never shown: it was, after all.
                --capture_.droppedUnshown;
            }
        }
        ++ledger.written;
        const int64_t id = static_cast<int64_t>(firstFrameID) + i;
        if (ledger.firstFrame < 0) {
            ledger.firstFrame = id;
        }
        ledger.lastFrame = id;
    }
}

void Playout::pass(int frames, Clock::time_point last) {
    if (frames <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_.showing = cursor_.placed = false;
    if (!connected_ || mode_ != Mode::EverySample || line_.rate <= 0.0) {
        return;
    }
    const int64_t target = targetAt(last, -1);
    const int64_t end = std::min(target + 1, nextIndex_);
    if (end > cursor_.waitFirst) {
        ledger_.droppedUnshown += static_cast<uint64_t>(end - cursor_.waitFirst);
        cursor_.waitFirst = end;
    }
    cursor_.lastTarget = std::max(cursor_.lastTarget, target);
}

Playout::Notes Playout::takeNotes() {
    std::lock_guard<std::mutex> lock(mutex_);
    const Notes notes = notes_;
    notes_ = Notes{};
    return notes;
}

Ledger Playout::connectionLedger() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Ledger l = ledger_;
    l.open = connected_;
    l.waiting = static_cast<uint64_t>(nextIndex_ - cursor_.waitFirst);
    l.fittedRate = fit_.rateFitted() ? fit_.line().rate : 0.0;
    return l;
}

Ledger Playout::captureLedger() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Ledger l = capture_;
    if (connected_) {
        Ledger open = ledger_;
        open.waiting = static_cast<uint64_t>(nextIndex_ - cursor_.waitFirst);
        open.fittedRate = fit_.rateFitted() ? fit_.line().rate : 0.0;
        const uint64_t connections = l.connection;
        l.add(open);
        l.connection = connections;
    }
    return l;
}

std::size_t Playout::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t oldest = cursor_.current >= 0 ? cursor_.current : cursor_.waitFirst;
    return static_cast<std::size_t>(std::max<int64_t>(nextIndex_ - oldest, 0));
}

} // namespace QuillmarkPluginDevices
