/*
 * Builds shell command lines and passes the folder and arguments as positional parameters, so
 * spaces or quotes in them are not parsed by the shell.
 */
#include "support/image_tools.h"

namespace vauldry::test {

ToolRun run_image_script(const std::string& folder, const std::string& script) {
  return run_shell(std::string("set -e; cd \"$2\"; t=\"") + IMAGE_TIME_LIMIT + "\"\n" + script,
                   {folder});
}

ToolRun run_scanner_in(const std::string& folder, const std::vector<std::string>& args) {
  std::string command = std::string("cd \"$3\" && ") + IMAGE_TIME_LIMIT + "\"$2\"";
  std::vector<std::string> values{folder};
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Arguments start at $4, after the scanner and the folder. The braces matter from the tenth
    // on, as "$10" means $1 followed by 0.
    command += " \"${" + std::to_string(i + 4) + "}\"";
    values.push_back(args[i]);
  }
  return run_scanner_shell(command, values);
}

ToolRun scan_jsonl_in(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"--format", "jsonl"});
  return run_scanner_in(folder, args);
}

}  // namespace vauldry::test
