// The playout alone, on a fake clock: senders of every kind against a device that writes one frame per
// 1 ms tick. Each block carries its number on the sender's schedule, so the frames show how far each one
// lies behind that schedule, and what was repeated or lost.
#include "device/Playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using QuillmarkPluginDevices::Ledger;
using QuillmarkPluginDevices::Playout;
using QuillmarkPluginDevices::SampleBlock;
using Clock = Playout::Clock;

namespace {

// How the sender writes: its clock's error, bursts, hold-ups (it then sends what fell due back to back),
// blocks it skips (never sent), and a silence long enough to go stale.
struct Sender {
    double ppm = 0.0;
    int burst = 1;
    double holdMs = 0.0; // every holdEveryMs, from the first
    double holdEveryMs = 0.0;
    double skipAtMs = -1.0; // blocks falling due from here on are not sent, `skip` of them
    int skip = 0;
    double jitterMs = 0.0; // a fixed pseudo-random delay of 0 to this on each write
    // Its first write waits this long; then it catches up at `catchUp` times its rate.
    double lateStartMs = 0.0;
    double catchUp = 1.0;
};

struct Row {
    const char* name;
    Sender sender;
    double delayMs = 10.0;
    double seconds = 6.0;
    Playout::Mode mode = Playout::Mode::EverySample;
    double refuseAtMs = -1.0; // the host refuses every frame for refuseMs from here
    double refuseMs = 0.0;
    // Expected, after the first second: repeats and late drops at most this many; drift slips about
    // |ppm| x seconds (single ones); re-anchored by this many blocks.
    uint64_t mostLate = 0;
    int64_t reanchorBlocks = 0;
    uint64_t settleSlips = 0; // more drift slips while a late start is caught up
};

struct Frame {
    double atMs;     // when it was due
    double sequence; // the block's number, or -1 for zeros
};

struct Outcome {
    std::vector<Frame> frames;
    Ledger connection;
    Ledger capture;
    int64_t sent = 0;
};

double pseudoRandom(int64_t k) {
    return static_cast<double>(static_cast<uint64_t>(k) * 2654435761u % 1000u) / 1000.0;
}

Outcome run(const Row& row) {
    const Sender& s = row.sender;
    const double periodMs = 1.0 / (1.0 + s.ppm / 1e6);
    const auto ticks = static_cast<int64_t>(row.seconds * 1000.0);
    // Each block's arrival: its write is due with the last block of its burst, waits out a hold-up, and
    // never overtakes the write before it. The device reads at its 1 ms ticks, and between two of them
    // while the stream is new (its first second) and now and then after that, as its capture loop does.
    std::vector<std::pair<double, double>> arrivals; // ms, block number
    double previousSend = 0.0;
    for (int64_t j = 0;; ++j) {
        const double due = static_cast<double>(j) * periodMs;
        if (due >= row.seconds * 1000.0) {
            break;
        }
        if (s.skipAtMs >= 0.0 && due >= s.skipAtMs &&
            j < static_cast<int64_t>(s.skipAtMs / periodMs) + s.skip) {
            continue;
        }
        const int64_t last = (j / s.burst + 1) * s.burst - 1;
        double send = static_cast<double>(last) * periodMs + s.jitterMs * pseudoRandom(j / s.burst);
        if (s.holdMs > 0.0) {
            const double since = std::fmod(send, s.holdEveryMs);
            if (send >= s.holdEveryMs && since < s.holdMs) {
                send += s.holdMs - since;
            }
        }
        if (s.lateStartMs > 0.0) {
            send = std::max(send, s.lateStartMs + static_cast<double>(j) * periodMs / s.catchUp);
        }
        send = std::max(send, previousSend);
        previousSend = send;
        arrivals.emplace_back(send, static_cast<double>(j));
    }

    Playout playout;
    const Clock::time_point origin = Clock::time_point{} + std::chrono::hours(1);
    auto at = [&](double ms) {
        return origin +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    playout.start(1000.0, row.delayMs, row.mode, at(0.0));
    playout.restart(at(0.0), 1);
    Outcome out;
    out.sent = std::count_if(arrivals.begin(), arrivals.end(),
                             [&](const auto& a) { return a.first <= static_cast<double>(ticks - 1) + 1e-9; });
    std::size_t next = 0;
    // What arrived by `ms`, read then in pieces of odd sizes as a socket may give them.
    auto read = [&](double ms) {
        std::vector<unsigned char> bytes;
        for (; next < arrivals.size() && arrivals[next].first <= ms + 1e-9; ++next) {
            SampleBlock block;
            block.values[0] = arrivals[next].second;
            const auto* p = reinterpret_cast<const unsigned char*>(block.values.data());
            bytes.insert(bytes.end(), p, p + SampleBlock::kBytes);
        }
        for (std::size_t offset = 0; offset < bytes.size();) {
            std::size_t room = 0;
            uint64_t segment = 0;
            unsigned char* space = playout.space(room, segment);
            const std::size_t n = std::min({room, bytes.size() - offset, std::size_t{700}});
            std::memcpy(space, bytes.data() + offset, n);
            playout.commitBytes(n, segment, at(ms));
            offset += n;
        }
    };
    int64_t nextFrame = 0;
    for (int64_t tick = 0; tick < ticks; ++tick) {
        if (tick > 0 && (tick <= 1000 || tick % 32 == 0)) {
            read(static_cast<double>(tick) - 0.5);
        }
        read(static_cast<double>(tick));
        const auto due = static_cast<int>(tick + 1 - nextFrame);
        std::vector<Frame> planned;
        const Playout::Plan plan = playout.plan(
            due, at(static_cast<double>(nextFrame)), std::chrono::milliseconds(1),
            at(static_cast<double>(tick)), [&](int f, Playout::Shows, const SampleBlock* block) {
                planned.push_back(Frame{static_cast<double>(nextFrame + f), block ? block->values[0] : -1.0});
            });
        const double nowMs = static_cast<double>(tick);
        const bool refused = nowMs >= row.refuseAtMs && nowMs < row.refuseAtMs + row.refuseMs;
        const int written = refused ? 0 : plan.frames;
        playout.apply(plan, written, static_cast<int32_t>(nextFrame));
        out.frames.insert(out.frames.end(), planned.begin(), planned.begin() + written);
        nextFrame += written;
    }
    out.connection = playout.connectionLedger();
    out.capture = playout.captureLedger();
    return out;
}

// Whether a frame due at `ms` lies within a hold-up of the sender (or the delay after it), or within the
// stretch it takes to see that a sender has skipped blocks for good.
bool nearHoldUp(const Row& row, double ms) {
    const Sender& s = row.sender;
    if (s.skip > 0 && ms >= s.skipAtMs && ms < s.skipAtMs + 300.0) {
        return true;
    }
    if (s.holdMs <= 0.0 || ms < s.holdEveryMs) {
        return false;
    }
    return std::fmod(ms, s.holdEveryMs) < s.holdMs + row.delayMs + 3.0;
}

} // namespace

TEST(Playout, EverySenderGetsOneFixedDelay) {
    const Row rows[] = {
        {"paced", {}},
        {"jitter 3 ms", {0.0, 1, 0.0, 0.0, -1.0, 0, 3.0}},
        {"bursts of 10", {0.0, 10}, 15.0},
        {"hold-ups of 5 ms", {0.0, 1, 5.0, 1500.0}},
        {"hold-ups of 20 ms",
         {0.0, 1, 20.0, 1500.0},
         10.0,
         6.0,
         Playout::Mode::EverySample,
         -1.0,
         0.0,
         uint64_t{88}},
        {"hold-ups of 60 ms",
         {0.0, 1, 60.0, 1500.0},
         10.0,
         6.0,
         Playout::Mode::EverySample,
         -1.0,
         0.0,
         uint64_t{408}},
        {"+500 ppm", {500.0}},
        {"-500 ppm", {-500.0}},
        {"+2 %", {20000.0}},
        {"-2 %", {-20000.0}},
        {"-10 %", {-100000.0}},
        {"+11.1 % (1111 Hz)", {111111.0}},
        {"skips 40 blocks",
         {0.0, 1, 0.0, 0.0, 3000.0, 40},
         10.0,
         6.0,
         Playout::Mode::EverySample,
         -1.0,
         0.0,
         200,
         40},
        // Early in the connection: told within the hold of any other skip, not once the schedule has been
        // fitted over a second.
        {"skips 100 blocks in its first second",
         {0.0, 1, 0.0, 0.0, 400.0, 100},
         10.0,
         6.0,
         Playout::Mode::EverySample,
         -1.0,
         0.0,
         300,
         100},
        {"host refuses frames", {}, 10.0, 6.0, Playout::Mode::EverySample, 2500.0, 4.0},
        // Its first 360 ms come 20 % fast: the schedule must let go of that pace once the sender keeps
        // its own, and never take the catching up for a rate to re-anchor to.
        {"starts 60 ms late, catches up at 1.2x",
         {0.0, 1, 0.0, 0.0, -1.0, 0, 0.0, 60.0, 1.2},
         20.0,
         6.0,
         Playout::Mode::EverySample,
         -1.0,
         0.0,
         400,
         0,
         150},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome o = run(row);
        const Ledger& l = o.connection;
        // The ledger's identities, exactly, and its agreement with what the frames show.
        EXPECT_EQ(l.received, static_cast<uint64_t>(o.sent));
        EXPECT_EQ(l.received, l.shown + l.dropped() + l.waiting);
        EXPECT_EQ(l.written, l.newBlock + l.repeatedLate + l.repeatedDrift + l.zerosWaiting + l.zerosStale +
                                 l.zerosNoStream);
        EXPECT_EQ(l.written, o.frames.size());
        uint64_t distinct = 0;
        double previous = -1.0;
        std::vector<double> delays;
        int64_t largestJump = 0;
        for (const Frame& f : o.frames) {
            if (f.sequence < 0.0) {
                continue;
            }
            EXPECT_GE(f.sequence, previous) << "frame " << f.atMs << " went back";
            if (f.sequence != previous) {
                ++distinct;
                if (previous >= 0.0 && f.atMs > 1000.0 && !nearHoldUp(row, f.atMs)) {
                    largestJump = std::max(largestJump, static_cast<int64_t>(f.sequence - previous));
                }
            }
            previous = f.sequence;
            if (f.atMs > 1000.0 && !nearHoldUp(row, f.atMs)) {
                // From the block's place on the sender's schedule to its frame.
                delays.push_back(f.atMs - f.sequence / (1.0 + row.sender.ppm / 1e6));
            }
        }
        EXPECT_EQ(distinct, l.shown);
        ASSERT_FALSE(delays.empty());
        // One delay for the whole capture: every frame after the first second within a frame of the median,
        // which is the delay asked for (a frame shows the block due nearest D before it; half a frame more
        // for the read tick).
        std::vector<double> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        EXPECT_GE(sorted.front(), median - 1.01);
        EXPECT_LE(sorted.back(), median + 1.01);
        EXPECT_NEAR(median, row.delayMs + 0.5, 1.51);
        // Slips are single blocks; a skip of the sender's is taken up by re-anchoring, not by playing late.
        EXPECT_LE(largestJump, row.sender.skip > 0 ? row.sender.skip + 1 : 2);
        EXPECT_EQ(l.reanchorBlocks, row.reanchorBlocks);
        EXPECT_LE(l.repeatedLate + l.droppedLate, row.mostLate + 6); // +6: the first frames' backlog
        const double driftSlips = std::fabs(row.sender.ppm) / 1e6 * 1000.0 * row.seconds;
        EXPECT_LE(static_cast<double>(l.droppedDrift + l.repeatedDrift),
                  driftSlips * 1.05 + 6.0 + static_cast<double>(row.settleSlips)); // +6: the first 60 ms
        EXPECT_GE(static_cast<double>(l.droppedDrift + l.repeatedDrift), driftSlips * 0.7 - 3.0);
        EXPECT_EQ(l.droppedOverflow, 0u);
        if (row.refuseMs > 0.0) {
            // Frames refused by the host are written later, with the blocks they were to show: none lost
            // (but for the connection's first moments, which no frame shows).
            EXPECT_EQ(l.dropped(), l.droppedLate + l.droppedUnshown);
            EXPECT_LE(l.droppedLate, 6u);
            EXPECT_LE(l.droppedUnshown, 80u);
        }
    }
}

TEST(Playout, StaleNewestSampleAndConnections) {
    // A sender silent for 400 ms: stale after 250 ms (zeros, one stall), then on a schedule started
    // afresh, the backlog it sends on waking never shown.
    {
        Row row{"silent 400 ms", {0.0, 1, 400.0, 2000.0}, 10.0, 3.0};
        const Outcome o = run(row);
        EXPECT_EQ(o.connection.stalls, 1u);
        EXPECT_NEAR(static_cast<double>(o.connection.zerosStale), 400.0 - 250.0, 5.0);
        EXPECT_NEAR(static_cast<double>(o.connection.droppedUnshown), 400.0 + 80.0, 40.0);
        EXPECT_EQ(o.frames.back().sequence, 2989.0);
    }
    // Newest sample: each frame the second-newest block, the others passed over as drift.
    {
        Row row{"newest sample, bursts of 10", {0.0, 10}, 10.0, 2.0, Playout::Mode::NewestSample};
        const Outcome o = run(row);
        EXPECT_EQ(o.frames.back().sequence, 1998.0);
        EXPECT_GT(o.connection.droppedDrift, 1500u);
        EXPECT_EQ(o.connection.received, o.connection.shown + o.connection.dropped() + o.connection.waiting);
    }
    // A connection that ends hands its ledger over whole: what waited is counted as never shown, and the
    // capture adds it up with the frames that had no stream.
    {
        Playout playout;
        const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
        playout.start(1000.0, 10.0, Playout::Mode::EverySample, t0);
        Playout::Plan none = playout.plan(1, t0, std::chrono::milliseconds(1), t0, [](int, auto, auto) {});
        playout.apply(none, 1, 0);
        EXPECT_FALSE(playout.restart(t0, 7).has_value());
        std::size_t room = 0;
        uint64_t segment = 0;
        playout.space(room, segment);
        ASSERT_GE(room, 3 * SampleBlock::kBytes);
        playout.commitBytes(3 * SampleBlock::kBytes + 5, segment, t0);
        const auto ended = playout.finish();
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->connection, 7u);
        EXPECT_EQ(ended->received, 3u);
        EXPECT_EQ(ended->droppedUnshown, 3u);
        const Ledger capture = playout.captureLedger();
        EXPECT_EQ(capture.connection, 1u);
        EXPECT_EQ(capture.zerosNoStream, 1u);
        EXPECT_EQ(capture.written, 1u);
        EXPECT_EQ(capture.received, capture.shown + capture.dropped() + capture.waiting);
    }
}

// The fitted rate: one arrival a block, read late by a scattered fraction of a millisecond, and for
// some senders by a millisecond more while the connection is new (a machine busy as it starts). A rate
// off the device's is taken once the arrivals show it; a late start is no rate at all.
TEST(ScheduleFit, TakesARateOnlyWhenTheArrivalsShowIt) {
    struct Case {
        const char* name;
        double ppm;
        double lateFirstMs; // read 1 ms later until then
        double fromSeconds; // the rate within `toleranceppm` of the sender's from here on
        double toleranceppm;
    };
    const Case cases[] = {
        {"in step", 0.0, 0.0, 0.1, 100.0},
        {"in step, read late for its first 250 ms", 0.0, 250.0, 0.1, 100.0},
        {"-500 ppm", -500.0, 0.0, 3.0, 100.0},
        {"-500 ppm, read late for its first 250 ms", -500.0, 250.0, 4.5, 100.0},
        {"+2 %", 20000.0, 0.0, 0.2, 500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuillmarkPluginDevices::ScheduleFit fit;
        fit.reset(1000.0, 0.001);
        const double rate = 1000.0 * (1.0 + c.ppm / 1e6);
        double worst = 0.0;
        for (int64_t n = 0; n < 6000; ++n) {
            const double due = static_cast<double>(n) / rate;
            const double late = 0.0003 * pseudoRandom(n) + (due * 1000.0 < c.lateFirstMs ? 0.001 : 0.0);
            ASSERT_EQ(fit.add(static_cast<double>(n), due + late), 0);
            if (due >= c.fromSeconds) {
                worst = std::max(worst, std::fabs(fit.line().rate / rate - 1.0) * 1e6);
            }
        }
        EXPECT_LE(worst, c.toleranceppm);
    }
}
