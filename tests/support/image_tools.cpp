/*
 * Builds shell commands that run image tools and the scanner inside a given folder under one time
 * limit, and turns an fls listing into the entries a scan is compared with.
 */
#include "support/image_tools.h"

#include "support/report_text.h"

namespace vauldry::test {

ToolRun run_image_script(const std::string& folder, const std::string& script) {
  // The folder is $2 because run_shell puts the detector's path in $1; set -e makes a failed cd
  // end the run before the script writes anything elsewhere.
  return run_shell(std::string("set -e; cd \"$2\"; t=\"") + IMAGE_TIME_LIMIT + "\"\n" + script,
                   {folder});
}

ToolRun run_scanner_in(const std::string& folder, const std::vector<std::string>& args) {
  std::string command = std::string("cd \"$3\" && ") + IMAGE_TIME_LIMIT + "\"$2\"";
  std::vector<std::string> values{folder};
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The folder takes $3, so args[0] is ${4}; the braces matter from args[6], as bash reads $10
    // as $1 followed by 0.
    command += " \"${" + std::to_string(i + 4) + "}\"";
    values.push_back(args[i]);
  }
  return run_scanner_shell(command, values);
}

ToolRun scan_jsonl_in(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"--format", "jsonl"});
  return run_scanner_in(folder, args);
}

std::vector<FlsEntry> fls_regular_entries(const std::string& listing) {
  std::vector<FlsEntry> entries;
  for (const std::string& line : split_lines(listing)) {
    const std::size_t tab = line.find(":\t");
    if (tab == std::string::npos || line.size() < 4 || line[2] != 'r') {
      continue;  // only what the metadata calls a regular file
    }
    const std::string left = line.substr(0, tab);
    // For "r/r * 68(realloc):\ta.bmp" the path is "a.bmp", the address "68(realloc)" and deleted
    // is true; the suffix stays on the address for the check below.
    FlsEntry entry{.path = line.substr(tab + 2),
                   .address = left.substr(left.rfind(' ') + 1),
                   .deleted = left.find(" * ") != std::string::npos};
    const bool index = entry.address.find("-144-") != std::string::npos ||
                       entry.address.find("-160-") != std::string::npos;
    if (entry.address.ends_with("(realloc)") || index ||
        entry.path.ends_with("(Volume Label Entry)") ||
        entry.path.find("/.:") != std::string::npos) {
      continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace vauldry::test
