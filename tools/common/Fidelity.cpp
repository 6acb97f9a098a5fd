/*
 * Encodes each frame's sequence-channel value as a fidelity entry and counts, over a range of
 * entries, how the sender's block numbers advanced: repeats, skips, backward steps and restarts
 * after zero frames. fidelityEntry maps zero frames and unusable values to two reserved codes;
 * countFidelity walks entries from an index, comparing each numbered entry with the previous
 * numbered one; fidelityJson reports the whole range and the part from settledFrom, or null when
 * too few entries are numbered.
 */
#include "tools/common/Fidelity.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace ferrox_tools {

namespace {
// Above every block number.
constexpr std::uint32_t kZeroFrame = 0xFFFFFFFFu;
constexpr std::uint32_t kNotNumbered = 0xFFFFFFFEu;

nlohmann::json countsJson(const FidelityCounts& c) {
    return {{"frames", c.frames},
            {"blocks", c.blocks},
            {"repeated", c.repeated},
            {"skipped", c.skipped},
            {"largest_skip", c.largestSkip},
            {"slips", c.slips},
            {"going_back", c.goingBack},
            {"restarts", c.restarts},
            {"zero_frames", c.zeroFrames},
            {"not_numbered", c.notNumbered}};
}
} // namespace

// A zero frame wins over its value; a value is a block number only when it is a whole number in
// [0, kBlockNumberModulus), and NaN fails the first test.
std::uint32_t fidelityEntry(float value, bool zeroFrame) {
    if (zeroFrame) {
        return kZeroFrame;
    }
    if (!(value >= 0.0f && value < static_cast<float>(kBlockNumberModulus)) || std::floor(value) != value) {
        return kNotNumbered;
    }
    return static_cast<std::uint32_t>(value);
}

// blocks is the sum of distinct numbers in each stream between restarts.
FidelityCounts countFidelity(const std::vector<std::uint32_t>& entries, std::size_t from) {
    FidelityCounts c;
    std::vector<std::uint32_t> stream; // the numbers since the last restart, for the distinct count
    auto endStream = [&] {
        std::sort(stream.begin(), stream.end());
        c.blocks += std::unique(stream.begin(), stream.end()) - stream.begin();
        stream.clear();
    };
    std::optional<std::uint32_t> previous;
    bool zerosBetween = false;
    for (std::size_t i = from; i < entries.size(); ++i) {
        const std::uint32_t number = entries[i];
        // Zero frames leave previous alone, so the next number is still compared with the one
        // before them.
        if (number == kZeroFrame) {
            ++c.zeroFrames;
            zerosBetween = true;
            continue;
        }
        // An unnumbered entry does not clear zerosBetween, so zero frames followed by unnumbered
        // ones still allow a restart.
        if (number == kNotNumbered) {
            ++c.notNumbered;
            continue;
        }
        ++c.frames;
        if (previous) {
            // Forward distance modulo 2^24, so that the wrap of the counter is one step like any other.
            const std::uint32_t step = (number - *previous) & (kBlockNumberModulus - 1);
            if (step == 0) {
                ++c.repeated;
                ++c.slips;
            } else if (step < kBlockNumberModulus / 2) {
                if (step > 1) {
                    c.skipped += step - 1;
                    c.largestSkip = std::max<int64_t>(c.largestSkip, step - 1);
                    ++c.slips;
                }
            } else if (zerosBetween) {
                ++c.restarts;
                endStream();
            } else {
                ++c.goingBack;
            }
        }
        stream.push_back(number);
        previous = number;
        zerosBetween = false;
    }
    endStream();
    return c;
}

nlohmann::json fidelityJson(const std::vector<std::uint32_t>& entries, std::size_t settledFrom) {
    const FidelityCounts whole = countFidelity(entries);
    // Null when nothing is numbered or more than 1% of the non-zero entries are unnumbered.
    // Example: 990 numbered and 11 unnumbered give 1100 > 1001, so null.
    if (whole.frames == 0 || whole.notNumbered * 100 > whole.frames + whole.notNumbered) {
        return nullptr;
    }
    nlohmann::json j = countsJson(whole);
    // A settledFrom at or past the end, including its unset maximum, gives null.
    j["after_first_second"] = settledFrom < entries.size() ? countsJson(countFidelity(entries, settledFrom))
                                                           : nlohmann::json(nullptr);
    return j;
}

} // namespace ferrox_tools
