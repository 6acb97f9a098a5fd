// The host simulator's input and output helpers: what a script passes to --enable, CSV fields that
// must survive channel names with commas and quotes, and the gap counts a soak judges by.
#include "tools/ferrox-host/HostSession.h"
#include "tools/common/CaptureMetrics.h"
#include "tools/common/Fidelity.h"
#include "tools/ferrox-host/Ledger.h"
#include "tools/ferrox-host/SessionOutput.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace {

using ferrox_host::ChannelSelection;

TEST(HostHelpers, ChannelSelectionAcceptsAllNoneOrAList) {
    struct Case {
        const char* text;
        bool ok;
        ChannelSelection::Kind kind;
        std::vector<int> indices;
    };
    const Case cases[] = {
        {"all", true, ChannelSelection::Kind::All, {}},
        {"none", true, ChannelSelection::Kind::None, {}},
        {"0", true, ChannelSelection::Kind::List, {0}},
        {"3,0,12", true, ChannelSelection::Kind::List, {3, 0, 12}},
        {"", false, {}, {}},
        {"1,,2", false, {}, {}},
        {"1,", false, {}, {}},
        {"-1", false, {}, {}},
        {"1 2", false, {}, {}},
        {"All", false, {}, {}},
        {"99999999999", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ChannelSelection selection;
        std::string error;
        EXPECT_EQ(ferrox_host::parseChannelSelection(c.text, selection, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(selection.kind, c.kind);
            EXPECT_EQ(selection.indices, c.indices);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    ChannelSelection list;
    std::string error;
    ASSERT_TRUE(ferrox_host::parseChannelSelection("1,4", list, error));
    EXPECT_TRUE(list.includes(4));
    EXPECT_FALSE(list.includes(2));
}

TEST(HostHelpers, CsvQuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(ferrox_host::csvField("Sensor 1 EMG"), "Sensor 1 EMG");
    EXPECT_EQ(ferrox_host::csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(ferrox_host::csvField("say \"hi\""), "\"say \"\"hi\"\"\"");

    ferrox_host::CaptureResult capture;
    capture.columns = {"x", "y,z"};
    capture.rows = {{7, {1.5f, -0.1f}}};
    std::ostringstream out;
    ferrox_host::writeCsv(capture, out);
    // Nine significant digits, so every float comes back exactly from its text.
    EXPECT_EQ(out.str(), "frame,x,\"y,z\"\n7,1.5,-0.100000001\n");
}

TEST(HostHelpers, RunCounterCountsStretchesAndTheLongest) {
    struct Case {
        const char* frames; // '1': the frame is in a stretch (zeros, missing)
        int64_t runs;
        int64_t longest;
    };
    const Case cases[] = {
        {"", 0, 0},     {"0000", 0, 0}, {"1", 1, 1},         {"1111", 1, 4},
        {"0110", 1, 2}, {"1011", 2, 2}, {"110111010", 3, 3}, {"0101010", 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        ferrox_tools::RunCounter counter;
        for (const char* f = c.frames; *f; ++f) {
            counter.add(*f == '1');
        }
        EXPECT_EQ(counter.runs(), c.runs);
        EXPECT_EQ(counter.longest(), c.longest);
    }
}

// Frames given as their block numbers in frame-ID order; Z is a frame of zeros, S one whose value is a
// signal, not a block number.
constexpr double Z = -1.0;
constexpr double S = 0.25;

std::vector<std::uint32_t> fidelityEntries(const std::vector<double>& frames) {
    std::vector<std::uint32_t> entries;
    for (double frame : frames) {
        entries.push_back(ferrox_tools::fidelityEntry(static_cast<float>(frame), frame == Z));
    }
    return entries;
}

TEST(HostHelpers, FidelityCountsWhatBecameOfEachNumberedBlock) {
    struct Case {
        const char* name;
        std::vector<double> frames;
        std::vector<int64_t> expected; // blocks, repeated, skipped, slips, going back, restarts, zero frames
    };
    const Case cases[] = {
        {"every block once", {5, 6, 7, 8}, {4, 0, 0, 0, 0, 0, 0}},
        {"repeats and skips", {1, 2, 2, 4, 5, 5, 5, 8}, {5, 3, 3, 5, 0, 0, 0}},
        {"zero frames carry no number", {Z, 1, 2, Z, Z, 3, 4}, {4, 0, 0, 0, 0, 0, 3}},
        {"blocks lost in a stall", {1, 2, Z, 9}, {3, 0, 6, 1, 0, 0, 1}},
        {"a new companion counts from 0", {100, 101, Z, 0, 1, 2}, {5, 0, 0, 0, 0, 1, 1}},
        {"an older block after a newer one", {10, 11, 12, 11, 12, 13}, {4, 0, 0, 0, 1, 0, 0}},
        {"the counter wraps at 2^24", {16777214, 16777215, 0, 1}, {4, 0, 0, 0, 0, 0, 0}},
        {"a stray value is left out", {1, 2, S, 3}, {3, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ferrox_tools::FidelityCounts n = ferrox_tools::countFidelity(fidelityEntries(c.frames));
        EXPECT_EQ(std::vector<int64_t>(
                      {n.blocks, n.repeated, n.skipped, n.slips, n.goingBack, n.restarts, n.zeroFrames}),
                  c.expected);
    }

    // After the first second counts from its own first frame; a channel that carries a signal (here a
    // ramp like the simulator's) is no counter at all.
    const auto summary = ferrox_tools::fidelityJson(fidelityEntries({1, 1, 2, 4, 5, 6}), 3);
    EXPECT_EQ(summary["slips"], 2);
    EXPECT_EQ(summary["after_first_second"]["blocks"], 3);
    EXPECT_EQ(summary["after_first_second"]["slips"], 0);
    EXPECT_TRUE(ferrox_tools::fidelityJson(fidelityEntries({126.001, 126.002, 126.003, 127}), 0).is_null());
}

// The device's ledger lines are read out of its log as they are: a line that begins like one but holds
// no JSON object of a known scope is kept as malformed, where a script sees it, never dropped.
TEST(HostHelpers, LedgerLinesAreReadFromTheLogAndMalformedOnesKept) {
    struct Case {
        const char* text;
        bool ledger;
        std::size_t connections, captures, malformed;
    };
    const Case cases[] = {
        {R"([FerroxEMG] Ledger {"scope":"connection","connection":1,"blocks":{"received":5}})", true, 1, 0,
         0},
        {R"([FerroxEMG] Ledger {"scope":"capture","connection":2})", true, 0, 1, 0},
        {R"([FerroxEMG] Ledger {"scope":"stream"})", true, 0, 0, 1},
        {R"([FerroxEMG] Ledger {"scope":"capture")", true, 0, 0, 1},
        {R"([FerroxEMG] Ledger [1, 2])", true, 0, 0, 1},
        {R"([FerroxEMG] Sample stream connected from 127.0.0.1:4000, sender X)", false, 0, 0, 0},
        {R"(note: [FerroxEMG] Ledger {"scope":"capture"})", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ferrox_host::Ledger ledger;
        EXPECT_EQ(ferrox_host::addLedgerLine(c.text, ledger), c.ledger);
        EXPECT_EQ(ledger.connections.size(), c.connections);
        EXPECT_EQ(ledger.captures.size(), c.captures);
        EXPECT_EQ(ledger.malformed.size(), c.malformed);
    }

    // The report's line names every cause the device counted (in the order of their names), and what a line
    // lacks shows as "?".
    const auto line = nlohmann::json::parse(
        R"({"scope":"capture","connection":2,"delivery":"every-sample","delay_ms":20,"reanchors":0,"stalls":1,
            "blocks":{"received":10,"shown":7,"dropped":{"late":1,"drift":2},"waiting":0},
            "frames":{"written":9,"new_block":7,"repeated":{"late":1,"drift":0},"zeros":{"stale":1}}})");
    EXPECT_EQ(
        ferrox_host::ledgerText(line),
        "delay 20 ms, every-sample, 2 connections; blocks 10 received: 7 shown, dropped (drift 2, late "
        "1), 0 waiting; frames 9 written: 7 new, repeated (drift 0, late 1), zeros (stale 1); 0 reanchors, 1 "
        "stalls");
    EXPECT_EQ(ferrox_host::ledgerText(nlohmann::json::object()).substr(0, 14), "delay ? ms, ?,");
}

} // namespace
