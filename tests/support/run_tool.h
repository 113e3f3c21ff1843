// Runs the real executable as a child process and captures what it writes.
#pragma once

#include <string>
#include <vector>

namespace vauldry::test {

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// The detector's path: $VAULDRY_DETECTOR, else the one this build made.
std::string detector_path();

// The program name the detector sees for `detector_path()`:
// $VAULDRY_DETECTOR_ARGV0 where the platform rewrites it (wine gives the
// Windows form of the path), else the path itself.
std::string detector_program_name();

// Whether $VAULDRY_WINDOWS_BUILD says the detector is a Windows build (run
// under wine): its console ends lines with CR LF, and POSIX-only names and
// descriptors mean nothing to it.
bool detector_is_windows_build();

// For a Windows build the child's output must end every line with carriage
// return and line feed; they are turned into plain newlines here, so the
// tests compare the same text everywhere. A line end of any other form is
// left as it is, and the comparison fails.
std::string normalise_line_ends(const std::string& text);

// Runs `argv` as given (argv[0] is the program path and also what the child
// sees as its name), standard input from `stdin_path`. Standard output goes
// to `stdout_path` when one is given, else it is captured.
ToolRun run_process(const std::vector<std::string>& argv, const std::string& stdout_path = {},
                    const std::string& stdin_path = "/dev/null");

// Runs the detector with these arguments after its path.
ToolRun run_detector_process(const std::vector<std::string>& args);

// The scanner's path: $VAULDRY_SCAN, else the one this build made.
std::string scanner_path();

// Runs the scanner with these arguments after its path.
ToolRun run_scanner_process(const std::vector<std::string>& args,
                            const std::string& stdin_path = "/dev/null");

// Runs `script` with bash; $1 is the detector's path, $2... are `args`.
ToolRun run_shell(const std::string& script, const std::vector<std::string>& args = {});

// Runs `script` with bash; $1 is the detector's path, $2 the scanner's, $3...
// are `args`.
ToolRun run_scanner_shell(const std::string& script, std::vector<std::string> args = {});

}  // namespace vauldry::test
