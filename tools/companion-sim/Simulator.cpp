/*
 * Runs the simulated base station until something stops it. run describes the settings, makes sure
 * the command file's folder and the sensor state file exist, and starts the stream sender's
 * thread. It can also start a thread that watches standard input. It then polls the command file
 * until stop_ is raised or termination is requested, and hands each command the tracker yields to
 * handle. The input watcher raises stop_ and the polling loop reads it. shutdown runs both at the
 * end of run and from the destructor.
 */
#include "Simulator.h"

#include "SystemFiles.h"

#include "companion/Paths.h"
#include "platform/StandardStreams.h"
#include "platform/TerminationRequest.h"

#include <exception>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace companion_sim {

namespace {
// Builds the start-up summary, for example "4 sensors (ids 101 to 104)" with the defaults.
// ids.front() relies on at least one sensor, which the 1 .. 32 range gives.
std::string describe(const Settings& s) {
    std::ostringstream out;
    const auto ids = s.sensorIds();
    out << s.sensors << (s.sensors == 1 ? " sensor" : " sensors") << " (ids " << ids.front();
    if (ids.size() > 1) {
        out << " to " << ids.back();
    }
    out << "), " << s.stations << (s.stations == 1 ? " base station" : " base stations") << ", stream "
        << kStreamHost << ":" << s.port << ", layout " << commandText(s.initialMode) << ", signal "
        << s.signalName() << ", latency stamp " << (s.latencyStamp ? "in value 127" : "off")
        << ", block counter " << (s.sequence ? "in value 126, last write's return in value 125" : "off");
    // The stream's shape only when it is not the tidy default, so that an odd sender is noticed.
    if (s.rateHz != kBlocksPerSecond) {
        out << ", " << s.rateHz << " blocks a second";
    }
    if (!s.noDelay) {
        out << ", Nagle's algorithm on";
    }
    if (s.burst > 1) {
        out << ", " << s.burst << " blocks per write";
    }
    if (s.clockPpm != 0) {
        // Only a positive error gets an explicit sign, because a negative one prints its own
        // minus: "+500 ppm" or "-200 ppm".
        out << ", clock error " << (s.clockPpm > 0 ? "+" : "") << s.clockPpm << " ppm";
    }
    if (s.jitter.count() > 0) {
        out << ", jitter up to " << s.jitter.count() << " ms";
    }
    if (s.hold.count() > 0) {
        out << ", hold-ups of " << s.hold.count() << " ms every " << s.holdEverySeconds << " s";
    }
    return out.str();
}
} // namespace

// A path that QuillmarkPluginDevices cannot give becomes an empty string. run treats an empty
// command or report path as unset, and writeStateFileIfMissing does the same for the state path.
// The sender's schedule origin is taken here, at construction.
Simulator::Simulator(const Settings& settings, Console& console, std::string pipeName)
    : settings_(settings), console_(console), pipeName_(std::move(pipeName)),
      commandFile_(QuillmarkPluginDevices::commandFilePath().value_or("")),
      reportFile_(QuillmarkPluginDevices::configurationReportPath().value_or("")),
      stateFile_(QuillmarkPluginDevices::sensorStateFilePath().value_or("")),
      sender_(settings, console, platform::SteadyClock::now()) {}

Simulator::~Simulator() {
    shutdown();
}

// Returns 2 when the command or report path is unset, 3 when the stream thread cannot start, and 0
// after a normal stop.
int Simulator::run() {
    // Block pacing needs 1 ms sleeps; Windows gives 15.6 ms without asking.
    platform::TimerResolution resolution;
    console_.post("SabletBase simulator started" + (pipeName_.empty() ? std::string() : " for " + pipeName_) +
                  ": " + describe(settings_));
    if (commandFile_.empty() || reportFile_.empty()) {
        console_.post("ProgramData is not set: there is no command file to watch; exiting");
        return 2;
    }
    // The plug-in writes its commands without creating the folder; the installed base software would
    // have made it.
    std::error_code ec;
    // A failure to create the folder is discarded in ec and does not stop the start-up.
    std::filesystem::create_directories(std::filesystem::path(commandFile_).parent_path(), ec);
    writeStateFileIfMissing();

    if (!sender_.start()) {
        console_.post("Cannot start the stream thread; exiting");
        return 3;
    }
    if (settings_.watchStandardInput) {
        if (!platform::isValid(platform::standardInput())) {
            console_.post("No standard input to watch");
        } else if (!inputThread_.start(&Simulator::InputThread, this)) {
            console_.post("Cannot start the standard input watcher; it is not watched");
        }
    }

    console_.post("Watching " + commandFile_);
    // Each pass reads the command file once, then waits kCommandPoll on the stop signal.
    while (!stop_.raised() && !platform::terminationRequested()) {
        pollCommandFile();
        stop_.sleepFor(kCommandPoll);
    }
    if (platform::terminationRequested()) {
        console_.post("Termination requested; shutting down");
    }
    // The threads are joined before the counters are read, so the totals printed are final.
    shutdown();
    console_.post("SabletBase simulator stopped after " + std::to_string(sender_.blocksSent()) + " blocks (" +
                  std::to_string(sender_.blocksSkipped()) + " skipped behind schedule" +
                  (settings_.hold.count() > 0 ? ", " + std::to_string(sender_.holdUps()) + " hold-ups" : "") +
                  ")");
    return 0;
}

void Simulator::shutdown() {
    // Interrupting first makes a blocked read return Interrupted, so the join below can finish.
    input_.interrupt();
    if (inputThread_.held()) {
        inputThread_.join();
    }
    sender_.stop();
}

int Simulator::InputThread(void* simulator) {
    // Catches exceptions so that none leaves the thread procedure. If one does, the simulator runs
    // on with standard input unwatched.
    auto* self = static_cast<Simulator*>(simulator);
    try {
        self->watchStandardInput();
    } catch (const std::exception& error) {
        self->console_.post(std::string("Standard input watcher failed: ") + error.what());
    }
    return 0;
}

void Simulator::watchStandardInput() {
    char buffer[256];
    for (;;) {
        std::size_t got = 0;
        // Only EndOfFile, or a read of nothing, stops the simulator. Failed just ends the
        // watching, and Interrupted is shutdown's own interrupt.
        switch (input_.read(platform::standardInput(), buffer, sizeof buffer, got)) {
        case platform::PipeReader::Status::Data:
            if (got > 0) {
                continue; // nothing is read from standard input; it only tells that the parent lives
            }
            // A file or a console reports its end as a successful read of nothing.
            [[fallthrough]];
        case platform::PipeReader::Status::EndOfFile:
            console_.post("Standard input closed; shutting down");
            stop_.raise();
            return;
        case platform::PipeReader::Status::Failed:
            console_.post("Standard input cannot be read; it is not watched");
            return;
        case platform::PipeReader::Status::Interrupted:
            return;
        }
    }
}

void Simulator::pollCommandFile() {
    // A write between the two stamps means the content may be half old, half new: look again later.
    const auto before = modificationStamp(commandFile_);
    auto content = readWholeFile(commandFile_);
    const auto after = modificationStamp(commandFile_);
    if (before != after) {
        return;
    }
    for (const auto& command : tracker_.observe({std::move(content), after})) {
        // Checked before each command, because one read can yield several commands.
        if (stop_.raised()) {
            return; // shutting down: a report written now would outlive the companion
        }
        handle(command);
    }
}

void Simulator::handle(const std::string& command) {
    // Commands are matched in this order: AppRunMode, Scan, any layout runModeFromCommand knows,
    // then Stop. AppRunMode writes the state file if it is missing, rewrites the report, then
    // resumes collecting in the sender's current layout.
    if (command == "AppRunMode") {
        writeStateFileIfMissing();
        writeReport();
        sender_.collect();
        console_.post("AppRunMode: collecting in " + std::string(commandText(sender_.mode())));
        return;
    }
    // Scan only reports the configured ids with 1-based slots and does not touch the stream.
    if (command == "Scan") {
        std::ostringstream found;
        const auto ids = settings_.sensorIds();
        found << "Scan: found " << ids.size() << (ids.size() == 1 ? " sensor:" : " sensors:");
        for (std::size_t slot = 0; slot < ids.size(); ++slot) {
            found << (slot ? ", " : " ") << "slot " << slot + 1 << " sensor " << ids[slot];
        }
        console_.post(found.str());
        return;
    }
    // Sets the layout and starts collecting in one step, so a layout command also resumes a paused
    // stream.
    if (auto mode = runModeFromCommand(command)) {
        sender_.collect(*mode);
        console_.post(command + ": streaming in this layout");
        return;
    }
    if (command == "Stop") {
        // pause clears only streaming_ and leaves wanted_ set, so the stream thread keeps its
        // connection and checks it for liveness.
        sender_.pause();
        console_.post("Stop: stream paused, connection kept");
        return;
    }
    console_.post("Ignoring unknown command \"" + command + "\"");
}

void Simulator::writeReport() {
    std::string error;
    // Overwritten on every AppRunMode. A failure is only reported, so the command is still carried
    // out.
    if (writeFileAtomically(reportFile_, composeReport(settings_), error)) {
        console_.post("Configuration report written: " + reportFile_);
    } else {
        console_.post("Configuration report not written: " + error);
    }
}

void Simulator::writeStateFileIfMissing() {
    if (stateFile_.empty()) {
        console_.post("APPDATA is not set: no sensor state file");
        return;
    }
    // An existing state file is never replaced, so edits to it survive restarts and repeated
    // AppRunMode commands.
    if (fileExists(stateFile_)) {
        return;
    }
    std::string error;
    if (writeFileAtomically(stateFile_, composeStateFile(settings_), error)) {
        console_.post("Sensor state file written: " + stateFile_);
    } else {
        console_.post("Sensor state file not written: " + error);
    }
}

} // namespace companion_sim
