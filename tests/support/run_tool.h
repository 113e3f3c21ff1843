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

// Runs `argv` as given (argv[0] is the program path and also what the child
// sees as its name), standard input from /dev/null. Standard output goes to
// `stdout_path` when one is given, else it is captured.
ToolRun run_process(const std::vector<std::string>& argv, const std::string& stdout_path = {});

// Runs the detector with these arguments after its path.
ToolRun run_detector_process(const std::vector<std::string>& args);

// Runs `script` with bash; $1 is the detector's path, $2... are `args`.
ToolRun run_shell(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace vauldry::test
