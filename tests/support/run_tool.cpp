/*
 * Starts a program with posix_spawn, waits for it to end and returns its status with the text it
 * wrote. The detector, scanner and shell helpers only build an argument list, and run_process does
 * the rest. Program paths come from the environment first, then from macros set at build time.
 * Output goes to files rather than pipes, so the parent can wait first and read afterwards without
 * a full pipe stalling the child.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "scratch_dir.h"

extern char** environ;

namespace vauldry::test {

std::string detector_path() {
  const char* from_environment = std::getenv("VAULDRY_DETECTOR");
  return from_environment != nullptr ? from_environment : VAULDRY_DETECTOR_PATH;
}

std::string detector_program_name() {
  const char* from_environment = std::getenv("VAULDRY_DETECTOR_ARGV0");
  return from_environment != nullptr ? from_environment : detector_path();
}

bool detector_is_windows_build() {
  return std::getenv("VAULDRY_WINDOWS_BUILD") != nullptr;
}

// One stray line end gives back the whole text untouched, not a half-converted one: in "a\r\nb\n"
// the last newline follows 'b', so the input is returned as it came.
std::string normalise_line_ends(const std::string& text) {
  if (!detector_is_windows_build()) {
    return text;
  }
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool bare_lf = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    const bool bare_cr = text[i] == '\r' && !crlf;
    if (bare_lf || bare_cr) {
      return text;
    }
    // Only the '\r' of a pair is dropped; its '\n' is added on the next round.
    if (!crlf) {
      plain += text[i];
    }
  }
  return plain;
}

ToolRun run_process(const std::vector<std::string>& argv, const std::string& stdout_path,
                    const std::string& stdin_path) {
  // Must outlive the reads below, since its destructor deletes the captured files.
  const ScratchDir capture;
  const std::string out_path = stdout_path.empty() ? capture.path_of("out") : stdout_path;
  const std::string err_path = capture.path_of("err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // These pointers borrow the strings in `argv`, and the null entry marks the end of the list for
  // posix_spawn.
  std::vector<char*> child_argv;
  for (const std::string& arg : argv) {
    child_argv.push_back(const_cast<char*>(arg.c_str()));
  }
  child_argv.push_back(nullptr);

  ToolRun run;
  pid_t pid = 0;
  // No PATH search happens here, so argv[0] must be a usable path and `argv` must not be empty. On
  // failure the status stays -1.
  if (posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, child_argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    run.err = "spawn failed";
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // A child killed by signal 9 gives 137, the number a shell would report.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (stdout_path.empty()) {
    run.out = normalise_line_ends(read_file(out_path));
  }
  run.err = normalise_line_ends(read_file(err_path));
  return run;
}

ToolRun run_detector_process(const std::vector<std::string>& args) {
  std::vector<std::string> argv{detector_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

std::string scanner_path() {
  const char* from_environment = std::getenv("VAULDRY_SCAN");
  return from_environment != nullptr ? from_environment : VAULDRY_SCAN_PATH;
}

ToolRun run_scanner_process(const std::vector<std::string>& args, const std::string& stdin_path) {
  std::vector<std::string> argv{scanner_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, stdin_path);
}

ToolRun run_shell(const std::string& script, const std::vector<std::string>& args) {
  // The second "bash" fills $0, which puts the detector's path in $1.
  std::vector<std::string> argv{"/bin/bash", "-c", script, "bash", detector_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

ToolRun run_scanner_shell(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), scanner_path());
  return run_shell(script, args);
}

}  // namespace vauldry::test
