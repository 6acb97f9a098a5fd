// SabletBase.exe: a stand-in for the base-station companion, for work without the hardware.
//
// The plug-in starts it with the pipe name "\\.\pipe\test_pipe" as its only argument and its console on
// a pipe, so every setting comes from the environment: each option of `SabletBase.exe --help` (the
// table in Settings.cpp) is read from its FERROX_SIM_ variable when the command line leaves it out.
// It uses the plug-in's own folders (ProgramData, APPDATA) and ends at end of standard input, on a
// termination request, or when killed.

#include "Console.h"
#include "Settings.h"
#include "Simulator.h"

#include "platform/Environment.h"
#include "platform/StandardStreams.h"
#include "platform/TerminationRequest.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        companion_sim::Invocation invocation;
        std::vector<std::string> warnings;
        std::string output;
        if (const auto code = companion_sim::parseCommandLine(arguments, invocation, warnings, output)) {
            std::FILE* stream = *code == 0 ? stdout : stderr;
            std::fwrite(output.data(), 1, output.size(), stream);
            std::fflush(stream);
            return *code;
        }
        if (!platform::installTerminationRequestHandlers()) {
            std::fputs("SabletBase simulator: termination requests will end it without an orderly stop\n",
                       stderr);
        }
        companion_sim::Console console(platform::standardOutput());
        if (!console.start()) {
            std::fputs("SabletBase simulator: cannot start the console thread\n", stderr);
            return 1;
        }
        // Wine gives a Windows program started from a Linux shell its prefix's ProgramData and APPDATA,
        // whatever the shell had; a script that starts a companion beside the plug-in's names the
        // sandbox's folders here.
        for (const auto& [folder, variable] :
             {std::pair<const std::string&, const char*>{invocation.programData, "ProgramData"},
              std::pair<const std::string&, const char*>{invocation.appData, "APPDATA"}}) {
            if (!folder.empty()) {
                platform::setEnv(variable, folder.c_str());
            }
        }
        for (const auto& warning : warnings) {
            console.post("Setting " + warning);
        }
        if (!invocation.ignored.empty()) {
            std::string ignored;
            for (const auto& argument : invocation.ignored) {
                ignored += " \"" + argument + "\"";
            }
            console.post("Ignoring arguments after the pipe name:" + ignored);
        }
        int code = 0;
        {
            companion_sim::Simulator simulator(invocation.settings, console, invocation.pipeName);
            code = simulator.run();
        }
        console.stop();
        return code;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "SabletBase simulator: %s\n", error.what());
        return 1;
    } catch (...) {
        std::fputs("SabletBase simulator: unexpected failure\n", stderr);
        return 1;
    }
}
