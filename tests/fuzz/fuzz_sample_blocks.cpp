// The receive path from stream bytes into the playout's ring, with reads of every size the socket could
// return. Block boundaries must stay at multiples of 1024 bytes from the first byte, no block may be lost
// or invented, and what a frame shows must be exactly the stream's bytes.
#include "device/Playout.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using QuillmarkPluginDevices::Playout;
using QuillmarkPluginDevices::SampleBlock;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Read sizes from a small generator seeded by the input, so that sizes up to the ring's whole room are
// reached without inputs that large.
class ReadSizes {
public:
    explicit ReadSizes(uint32_t seed) : state_(seed | 1u) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        switch (state_ % 4) {
        case 0:
            return 1 + state_ % 8; // a trickle
        case 1:
            return SampleBlock::kBytes - 24 + state_ % 48; // about a block
        case 2:
            return 1 + state_ % (3 * SampleBlock::kBytes);
        default:
            return 1 + state_ % (Playout::kCapacity * SampleBlock::kBytes); // a backlog
        }
    }

private:
    uint32_t state_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    uint32_t seed = 0;
    std::memcpy(&seed, data, sizeof seed);
    // The stream is the rest of the input, repeated so that it spans many reads' worth.
    const std::size_t repeats = 1 + data[4] % 96;
    std::vector<unsigned char> stream;
    for (std::size_t r = 0; r < repeats; ++r) {
        stream.insert(stream.end(), data + 5, data + size);
    }

    Playout playout;
    const auto now = Playout::Clock::now();
    playout.start(1000.0, Playout::kDefaultDelayMs, Playout::Mode::NewestSample, now);
    playout.restart(now, 1);
    ReadSizes sizes(seed);
    std::size_t offset = 0;
    std::size_t completed = 0;
    int32_t frame = 0;
    while (offset < stream.size()) {
        std::size_t room = 0;
        uint64_t segment = 0;
        unsigned char* space = playout.space(room, segment);
        check(room > 0);
        const std::size_t want = std::min({sizes.next(), room, stream.size() - offset});
        std::memcpy(space, stream.data() + offset, want);
        offset += want;
        completed += playout.commitBytes(want, segment, now);
        check(completed == offset / SampleBlock::kBytes);
        // Every frame shows the second-newest block exactly as the stream carried it.
        const Playout::Plan plan = playout.plan(
            1, now, std::chrono::milliseconds(1), now, [&](int, Playout::Shows, const SampleBlock* b) {
                if (completed >= 2) {
                    check(b != nullptr);
                    check(std::memcmp(b->values.data(), stream.data() + (completed - 2) * SampleBlock::kBytes,
                                      SampleBlock::kBytes) == 0);
                }
            });
        playout.apply(plan, 1, frame++);
    }
    const auto ledger = playout.connectionLedger();
    check(ledger.received == stream.size() / SampleBlock::kBytes);
    check(ledger.received == ledger.shown + ledger.dropped() + ledger.waiting);
    check(ledger.written == static_cast<uint64_t>(frame));
    return 0;
}
