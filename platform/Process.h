// Child processes of the library: an external program run with its arguments, its standard output
// collected, waited for. The program is found through the search path (PATH); its standard input
// and error are /dev/null. Nothing of the library's own descriptors reaches it (all close-on-exec).
#pragma once
#include <string>
#include <vector>

namespace platform {

class WakeFd;

struct ProcessResult {
    bool started = false;     // the program could be run
    bool exited = false;      // it ended by itself (exit status valid)
    int exitStatus = -1;      // its exit status when exited
    bool statusLost = false;  // it ran, but its end could not be collected (the host ignores SIGCHLD)
    bool killed = false;      // it outlived the time limit and was killed
    int error = 0;            // errno of the failure to run or to wait
    std::string output;       // its standard output
};

// Runs program (searched in PATH) with args as argv[1..] (each one argument, blanks included) in
// the current folder. Blocks until the program ends; a program still running after limitMs is
// killed (SIGKILL) and collected, and so is one still running when cancel is signalled (then at
// once; killed is set). Never throws.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, int limitMs,
                         const WakeFd* cancel = nullptr);

}  // namespace platform
