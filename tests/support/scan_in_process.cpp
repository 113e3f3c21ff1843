#include "scan_in_process.h"

#include <sstream>

#include "scan/scanner.h"

namespace vauldry::test {

ScanRun scan_in_process(std::vector<std::string> args, const scan::FileAccess& access) {
  args.insert(args.begin(), "vauldry-scan");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  std::ostringstream out;
  std::ostringstream err;
  const int status =
      scan::run_scanner(static_cast<int>(argv.size()), argv.data(), out, err, {}, access);
  return {out.str(), err.str(), status};
}

}  // namespace vauldry::test
