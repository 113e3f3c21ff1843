// Runs vauldry-scan's whole command in this process, on string streams.
#pragma once

#include <string>
#include <vector>

#include "scan/sources/file_reader.h"

namespace vauldry::test {

struct ScanRun {
  std::string out;
  std::string err;
  int status = -1;
};

// The scanner with these arguments after its name, standard error not a
// terminal, the file access given (the system's by default).
ScanRun scan_in_process(std::vector<std::string> args,
                        const scan::FileAccess& access = scan::system_file_access());

}  // namespace vauldry::test
