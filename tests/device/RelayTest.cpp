// The companion's console: byte rules of the line assembler, lines written whole, the relay thread
// without a pipe, and the one relay that every device of the process shares. A real companion's flood
// and its silent pipe are in CompanionFaultTest.cpp.
#include "companion/OutputRelay.h"
#include "companion/RelayLineAssembler.h"
#include "companion/SharedRelay.h"
#include "device/FerroxEMG.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using QuillmarkPluginDevices::FerroxEMG;
using QuillmarkPluginDevices::OutputRelay;
using QuillmarkPluginDevices::RelayLineAssembler;
using QuillmarkPluginDevices::RelayMember;
using QuillmarkPluginDevices::SharedRelay;

namespace {
const std::string kPrefix = RelayLineAssembler::kPrefix;
} // namespace

TEST(RelayLines, ByteRules) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        std::string current;
    };
    const Case cases[] = {
        {"NUL resets", {std::string("AB\0CD", 5)}, {kPrefix + "AB"}, kPrefix + "CD"},
        {"CR LF split over reads", {"Hello\r", "\nWorld"}, {}, kPrefix + "HelloWorld"},
        {"non-printable dropped", {"caf\xe9\t\x7f!"}, {}, kPrefix + "caf!"},
        {"empty lines are not written", {std::string("\0\0x\0", 4)}, {kPrefix + "x"}, kPrefix},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        RelayLineAssembler assembler([&](const std::string& l) { lines.push_back(l); });
        for (const std::string& read : c.reads) {
            assembler.feed(read.data(), read.size());
        }
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(assembler.currentLine(), c.current) << c.name;
    }
}

TEST(OutputRelayThread, WaitsQuietlyWithoutAPipeAndStops) {
    int polls = 0;
    {
        OutputRelay relay(
            [&] {
                ++polls;
                return platform::kInvalidHandle;
            },
            nullptr);
        ASSERT_TRUE(relay.start());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Pausing after each failure keeps it from spinning a core: a handful of polls, not millions.
    EXPECT_GT(polls, 0);
    EXPECT_LT(polls, 100);
}

TEST(RelayLines, ALineIsWrittenWholeWhileAnotherThreadPrints) {
    // The host prints its log from its own threads to the same standard output. Binary, so that both
    // writers' newlines stay single bytes on Windows too.
    const ferrox_test::Sandbox sandbox;
    const std::string path = sandbox.root() + "/console.txt";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string relayed = kPrefix + std::string(100, 'r');
    const std::string hostLine = "[host] log 0: " + std::string(100, 'h');
    constexpr int kLines = 50000;
    // A host that writes each of its lines in one call, as the host model does.
    std::thread host([&] {
        const std::string whole = hostLine + '\n';
        for (int i = 0; i < kLines; ++i) {
            std::fwrite(whole.data(), 1, whole.size(), out);
            std::fflush(out);
        }
    });
    for (int i = 0; i < kLines; ++i) {
        QuillmarkPluginDevices::writeLine(out, relayed);
    }
    host.join();
    std::fclose(out);

    std::istringstream lines(ferrox_test::readFile(path));
    int relayedLines = 0;
    int hostLines = 0;
    for (std::string line; std::getline(lines, line);) {
        relayedLines += line == relayed;
        hostLines += line == hostLine;
        ASSERT_TRUE(line == relayed || line == hostLine) << "a line written into another: " << line;
    }
    EXPECT_EQ(relayedLines, kLines);
    EXPECT_EQ(hostLines, kLines);
}

TEST(SharedConsoleRelay, OneRelayWhicheverDevicesComeAndGo) {
    int made = 0;
    SharedRelay shared([&] {
        ++made;
        return std::make_unique<OutputRelay>([] { return platform::kInvalidHandle; }, nullptr);
    });
    std::vector<std::string> notices;
    std::vector<std::unique_ptr<RelayMember>> devices;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<RelayMember>(shared));
    }
    struct Step {
        int device; // 1 to 3
        bool joins; // or leaves
        std::vector<std::string> notices;
        int relaysMade;
        bool relaying;
    };
    // The earliest device that remains is named; the others hear of it as they join and when it changes.
    const Step steps[] = {
        {1, true, {}, 1, true},           {2, true, {"2 told 1"}, 1, true},
        {3, true, {"3 told 1"}, 1, true}, {1, false, {"3 told 2"}, 1, true},
        {3, false, {}, 1, true},          {2, false, {}, 1, false},
        {3, true, {}, 2, true},           {3, false, {}, 2, false},
    };
    for (const Step& step : steps) {
        const std::string name = std::to_string(step.device);
        SCOPED_TRACE(name + (step.joins ? " joins" : " leaves"));
        notices.clear();
        RelayMember& device = *devices[static_cast<std::size_t>(step.device - 1)];
        if (step.joins) {
            device.join(name, [&, name](const std::string& relaying) {
                notices.push_back(name + " told " + relaying);
            });
        } else {
            device.leave();
        }
        EXPECT_EQ(notices, step.notices);
        EXPECT_EQ(made, step.relaysMade);
        EXPECT_EQ(shared.relaying(), step.relaying);
    }
}

TEST(SharedConsoleRelay, DevicesJoiningAndLeavingOnTwoThreadsAreNeverToldAfterTheyLeft) {
    SharedRelay shared(
        [] { return std::make_unique<OutputRelay>([] { return platform::kInvalidHandle; }, nullptr); });
    // Each notice writes into its device; a notice after the device has gone writes into freed memory,
    // which the sanitizer builds report.
    const auto churn = [&](const std::string& thread) {
        for (int i = 0; i < 200; ++i) {
            auto device = std::make_unique<RelayMember>(shared);
            auto told = std::make_unique<std::string>();
            device->join(thread + std::to_string(i),
                         [told = told.get()](const std::string& relaying) { *told = relaying; });
            device.reset();
        }
    };
    std::thread other(churn, "b");
    churn("a");
    other.join();
    EXPECT_FALSE(shared.relaying());
}

TEST(SharedConsoleRelay, ADeviceThatDoesNotRelayNamesTheOneThatDoesInItsLog) {
    const ferrox_test::Sandbox sandbox;
    const auto makeDevice = [] {
        return std::make_unique<FerroxEMG>(std::vector<QuillmarkPluginDevices::SensorRecord>{}, 0);
    };
    const std::string note = "[FerroxEMG] Companion console relayed by device ";
    const auto notes = [&](const FerroxEMG& device) {
        std::vector<std::string> found;
        for (const auto& entry : device.LoggedMessages()) {
            if (entry.text.compare(0, note.size(), note) == 0) {
                EXPECT_EQ(entry.level, 0);
                found.push_back(entry.text);
            }
        }
        return found;
    };
    auto first = makeDevice();
    auto second = makeDevice();
    EXPECT_TRUE(SharedRelay::instance().relaying());
    EXPECT_EQ(notes(*first), std::vector<std::string>{});
    const std::vector<std::string> namesFirst{note + std::to_string(first->DeviceIdentity())};
    EXPECT_EQ(notes(*second), namesFirst);

    // The relaying device goes: the one that remains takes over, and a device made later names it.
    first.reset();
    auto third = makeDevice();
    EXPECT_EQ(notes(*second), namesFirst);
    EXPECT_EQ(notes(*third), std::vector<std::string>{note + std::to_string(second->DeviceIdentity())});
    second.reset();
    third.reset();
    EXPECT_FALSE(SharedRelay::instance().relaying());
}
