#pragma once

#include "device/SampleBlock.h"
#include "device/ScheduleFit.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace QuillmarkPluginDevices {

// What every block of the stream and every frame of a capture became, by cause. Identities that hold
// exactly: received == shown + dropped (all causes) + waiting, and written == newBlock + repeated (all
// causes) + zeros (all causes).
struct Ledger {
    uint64_t connection = 0; // the connection's number in the device's life (capture: how many it saw)
    bool open = false;       // still connected when the capture ended
    uint64_t received = 0;
    uint64_t shown = 0;
    uint64_t droppedLate = 0;     // arrived after its frame had passed
    uint64_t droppedDrift = 0;    // two blocks fell due in one frame (a sender faster than the device)
    uint64_t droppedReanchor = 0; // passed over when the schedule moved to a sender that skipped
    uint64_t droppedOverflow = 0; // the ring was full
    uint64_t droppedUnshown = 0;  // the connection ended, or no frame was written for it
    uint64_t waiting = 0;
    uint64_t written = 0;
    uint64_t newBlock = 0;
    uint64_t repeatedLate = 0;  // the block due had not arrived
    uint64_t repeatedDrift = 0; // no block fell due (a sender slower than the device)
    uint64_t zerosWaiting = 0;  // before the first block could be shown
    uint64_t zerosStale = 0;    // nothing arrived for the stale limit
    uint64_t zerosNoStream = 0; // no connection (capture ledger only)
    uint64_t stalls = 0;
    uint64_t reanchors = 0;
    int64_t reanchorBlocks = 0; // blocks the sender skipped, over its re-anchors
    int64_t firstFrame = -1;
    int64_t lastFrame = -1;
    double fittedRate = 0.0; // blocks a second; 0 while unknown

    uint64_t dropped() const {
        return droppedLate + droppedDrift + droppedReanchor + droppedOverflow + droppedUnshown;
    }
    bool empty() const { return received == 0 && written == 0; }
    // Adds another ledger's counts (a connection's into its capture's).
    void add(const Ledger& other);
};

// Between the socket and the frames: one ring of blocks, read into straight from the socket, and the
// one rule that decides what each frame shows.
//
// Every sample: block n of a connection was taken at a + n/r on the sender's clock (ScheduleFit, fitted to
// when blocks were read). The frame due at device time t shows block floor((t - a - D) r + 1/2), the one
// nearest D behind it, D one fixed delay for the whole capture (with t taken a read's lateness, kReadLag,
// later);
// if that block has not arrived the frame repeats the one before (repeated, late), and a block that
// arrives after its frame has passed is never shown (dropped, late).
// Newest sample: each frame shows the second-newest block that has arrived.
// Stale is decided here alone: nothing has arrived for kStaleAfter.
//
// So jitter and bursts shorter than D cost nothing; a longer hold-up costs repeats while it lasts and late
// drops when its backlog lands, and the delay is D again at once; a rate off the device's gives single
// slips spread evenly (two blocks due in one frame: one dropped; none due: one repeated). A sender that
// skipped blocks is re-anchored: the blocks after the skip are numbered on by what it skipped.
//
// A block leaves the ring only when the frame that shows it (or a later one) has been written: frames are
// planned first (plan) and the plan is applied only for the frames the host took (apply).
//
// The receiver writes on the reading thread (space, commitBytes, restart, finish) and the capture thread
// plans and applies; one mutex guards the indices. Bytes are read into free slots outside the lock: only
// the reader writes there, and frames never look at them. Storage is allocated once.
class Playout {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kCapacity = 1024; // blocks: a second at 1 kHz, 256 ms at 4 kHz
    static constexpr std::chrono::milliseconds kStaleAfter{250};
    static constexpr double kLeastDelayMs = 2.0;
    static constexpr double kMostDelayMs = 200.0;
    static constexpr double kDefaultDelayMs = 20.0;

    enum class Mode : uint8_t { EverySample, NewestSample };

    enum class Shows : uint8_t {
        NewBlock,
        RepeatedLate,
        RepeatedDrift,
        ZerosWaiting,
        ZerosStale,
        ZerosNoStream
    };

    // At most this many frames are planned at once.
    static constexpr int kMostPlanned = 10;
    struct Plan {
        uint64_t segment = 0;
        int frames = 0;
        struct Frame {
            Shows shows = Shows::ZerosNoStream;
            int64_t target = -1; // the connection's block index due at this frame
            int64_t block = -1;  // the block shown (a new one or the one repeated)
            bool placed = false; // the frames' place taken afresh here (see kPlaceAgain)
        };
        Frame frame[kMostPlanned];
    };

    // What happened to the stream that its device tells the log, since the last takeNotes().
    struct Notes {
        bool stalled = false;
        double resumedAfterMs = -1.0; // >= 0: blocks arrived again after this long
        double fittedRate = 0.0;      // > 0: the rate was fitted for the first time on this connection
        int64_t reanchored = 0;       // blocks the sender skipped
    };

    Playout();

    // A new capture: everything starts again, the ledgers included. Blocks from before it are not live.
    void start(double deviceRate, double delayMs, Mode mode, Clock::time_point now);
    void setMode(Mode mode);
    Mode mode() const;
    double delayMs() const;

    // The reader. A new connection (number `connection`), or the end of the one held: either returns the
    // ledger of the connection that ended, when it saw anything in this capture.
    std::optional<Ledger> restart(Clock::time_point now, uint64_t connection);
    std::optional<Ledger> finish();
    // Where the next read puts its bytes and how many fit (never 0): the first free slot of the ring, whole
    // blocks from there to the ring's end or its oldest kept block. A full ring gives up its oldest block.
    unsigned char* space(std::size_t& bytes, uint64_t& segment);
    // `bytes` read into space() arrived at `now`; every block they complete is kept. Returns how many.
    std::size_t commitBytes(std::size_t bytes, uint64_t segment, Clock::time_point now);

    // Connected and nothing has arrived for kStaleAfter.
    bool stale(Clock::time_point now) const;
    // The frames are being placed on a new stream (kPlacing since its first block, every sample), or a
    // skip is being watched or counted: its arrivals are worth stamping more finely than the ticks do.
    bool placing(Clock::time_point now) const;
    Clock::time_point lastArrival() const;

    // The capture thread: plans `frames` (at most kMostPlanned) frames, the first due at `first`, the others
    // `period` apart, and calls map(int frame, Shows shows, const SampleBlock* block) under the lock for
    // each (block is null for zeros).
    template <typename Map>
    Plan plan(int frames, Clock::time_point first, Clock::duration period, Clock::time_point now, Map&& map) {
        std::lock_guard<std::mutex> lock(mutex_);
        Plan p;
        p.segment = segment_;
        p.frames = frames < kMostPlanned ? frames : kMostPlanned;
        Cursor cursor = cursor_;
        for (int i = 0; i < p.frames; ++i) {
            Plan::Frame& f = p.frame[i];
            f = decide(cursor, first + period * i, now);
            advance(cursor, f, nullptr);
            map(i, f.shows, f.block >= 0 ? &ring_[slot(f.block)] : nullptr);
        }
        return p;
    }
    // The host took the first `written` frames of `plan`, the first with ID `firstFrameID`.
    void apply(const Plan& plan, int written, int32_t firstFrameID);
    // `frames` frames up to the one due at `last` passed without being written (no active channel, or
    // given up by a capture held up too long): what fell due in them is not shown.
    void pass(int frames, Clock::time_point last);

    Notes takeNotes();
    // The ledger of the connection held (if any) and of the whole capture so far.
    Ledger connectionLedger() const;
    Ledger captureLedger() const;
    // Blocks that have arrived and wait to be shown (the last one shown included), for tests.
    std::size_t kept() const;

private:
    // Where the frames stand on the connection's blocks.
    struct Cursor {
        int64_t current = -1;    // the block the last frame showed, kept for a repeat
        int64_t waitFirst = 0;   // the oldest block not yet shown or dropped
        int64_t lastTarget = -1; // the newest block whose frame has passed
        bool showing = false;    // the last frame showed a block (so the next may repeat it)
        bool placed = false;     // the frames' place has been taken afresh since they began to show
    };

    static std::size_t slot(int64_t index) { return static_cast<std::size_t>(index) % kCapacity; }
    double seconds(Clock::time_point t) const;
    void resetStream();
    std::optional<Ledger> closeConnection();
    Plan::Frame decide(const Cursor& cursor, Clock::time_point due, Clock::time_point now) const;
    // Moves the cursor past one frame; counts into `ledger` when given.
    void advance(Cursor& cursor, const Plan::Frame& frame, Ledger* ledger) const;
    // Gives up the waiting blocks before `end`, each by its cause.
    void dropBefore(Cursor& cursor, int64_t end, Ledger* ledger) const;
    // The block due at `due`, the last frame's having been `lastTarget`.
    int64_t targetAt(Clock::time_point due, int64_t lastTarget) const;
    // Arrivals are stamped when a tick's read took them, which is the tick's own time plus the read's
    // lateness; the schedule fitted to them lies that much after the ticks. A frame is placed as if its
    // read had been this much late, so a block read at a tick is shown exactly D after that tick, not a
    // frame later (seconds).
    static constexpr double kReadLag = 0.0002;
    // How far off the block after the last frame's (in time, and at least and at most in blocks) a
    // frame's place may move, either way, and still take that block.
    static constexpr double kSlipBand = 0.0004;
    static constexpr double kLeastSlipBand = 0.4;
    static constexpr double kMostSlipBand = 0.6;
    // The frames' schedule follows the fitted one through a loop whose width (per second) is this over
    // the seconds the stream has shown, down to the narrowest; a difference larger than the fit's own
    // wander is taken at once.
    static constexpr double kLoopWidthSeconds = 2.0;
    static constexpr double kLoopNarrowest = 0.05;
    static constexpr double kWanderMs = 1.5;
    // How long after a stream's first block its arrivals are stamped more finely (placing).
    static constexpr std::chrono::milliseconds kPlacing{1000};
    // Frames show nothing of a connection for this long after its first block arrived.
    static constexpr std::chrono::milliseconds kSettleFirst{60};
    // For this long (seconds) after a stream first shows, the frames take the fitted schedule as it is.
    static constexpr double kSettle = 4.0;
    // The frames' first place comes from the first few ticks' arrivals; this long (seconds) after the
    // stream's first block arrived, a frame takes the block nearest its place once more, whatever the
    // band, so the band is kept about the place the settled fit gives. It may slip a block, once, inside
    // a connection's first second: counted from its first block, not from its first frame, which comes
    // later when the device was still reading a connection it replaced.
    static constexpr double kPlaceAgain = 0.7;
    // This long (seconds) after a skip was told, its count is checked against the schedule since: within
    // the stale limit of the skip, while the frames may still be awaiting blocks it passed over.
    static constexpr double kRecountAfterStep = 0.1;
    // Blocks a full ring gives up at once.
    static constexpr int64_t kOverflowRoom = 64;
    bool staleAt(Clock::time_point now) const;
    void reanchor(int64_t blocks);
    // The frames pass over `blocks` more of the connection's blocks (fewer, when negative), their last
    // target kept at `least` or above.
    void passOver(int64_t blocks, int64_t least);
    void recount(double now);
    // The frames' schedule, moved towards the fitted one at `now` (seconds).
    void followFit(double now);

    mutable std::mutex mutex_;
    std::vector<SampleBlock> ring_; // kCapacity, allocated once

    double deviceRate_ = 1000.0;
    double delay_ = kDefaultDelayMs / 1000.0;
    Mode mode_ = Mode::EverySample;
    Clock::time_point origin_{};

    // The connection held, within this capture.
    uint64_t segment_ = 1; // changes whenever the blocks start again
    bool connected_ = false;
    int64_t nextIndex_ = 0; // blocks complete so far (the index of the next)
    std::size_t partial_ = 0;
    int64_t offset_ = 0; // schedule index - connection index
    Clock::time_point lastArrival_{};
    Clock::time_point firstArrival_{};
    bool stalled_ = false;
    bool rateNoted_ = false;
    ScheduleFit fit_;
    ScheduleFit::Line line_; // the schedule the frames follow
    double lineSince_ = 0.0;
    double shownSince_ = 0.0; // when the frames began to show this stream (again)
    bool placeAgain_ = false; // the frames have shown the stream for kPlaceAgain
    // When a skip's count is next checked (seconds; infinite: not due); the frames' schedule and the fitted
    // one before it; how far the arrivals since lie above the fitted one, numbered by the count, at least.
    double recountAt_ = std::numeric_limits<double>::infinity();
    ScheduleFit::Line lineBeforeStep_;
    ScheduleFit::Line fitBeforeStep_;
    double sinceStep_ = 0.0;
    Cursor cursor_;
    Ledger ledger_;
    Ledger capture_; // finished connections and the frames without one
    Notes notes_;
};

} // namespace QuillmarkPluginDevices
