// Runs vauldry-scan's whole command in this process, on string streams.
#pragma once

#include <cstddef>
#include <limits>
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
// terminal, the file access given (the system's by default), and room for
// `output_room` bytes of output, after which every write fails as on a
// full disk.
ScanRun scan_in_process(std::vector<std::string> args,
                        const scan::FileAccess& access = scan::system_file_access(),
                        std::size_t output_room = std::numeric_limits<std::size_t>::max());

}  // namespace vauldry::test
