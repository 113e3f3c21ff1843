// Disk images in tests: built inside the test from a few files with the
// system's tools, without mounting, and scanned, every run of a tool or of
// the scanner on an image under a time limit (file-system code can loop on
// odd volumes).
#pragma once

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace vauldry::test {

// For tests of images: the Windows build refuses --image (its own test
// says so).
#define SKIP_IMAGES_ON_A_WINDOWS_BUILD()                                    \
  if (::vauldry::test::detector_is_windows_build()) {                       \
    GTEST_SKIP() << "the Windows build refuses --image (see its own test)"; \
  }

// The time limit, as a command prefix.
inline constexpr const char* IMAGE_TIME_LIMIT = "timeout 120 ";

// Runs `script` with bash in `folder`, stopping at the first failure; `$t`
// holds the time limit for the script's tool runs.
ToolRun run_image_script(const std::string& folder, const std::string& script);

// Runs the scanner in `folder` with `args`, under the time limit.
ToolRun run_scanner_in(const std::string& folder, const std::vector<std::string>& args);

// The same with --format jsonl before `args`.
ToolRun scan_jsonl_in(const std::string& folder, std::vector<std::string> args);

// One regular-file entry of `fls -r -p`.
struct FlsEntry {
  std::string path;
  std::string address;  // as icat takes it: "68", or "68-128-2" for an NTFS attribute
  bool deleted = false;
};

// The entries of an `fls -r -p` listing the scan must give a record each.
// Left out, as the scan leaves them out: reallocated names ("(realloc)":
// their bytes are a live file's), FAT volume labels, NTFS index attributes
// (type 144 or 160: an index, not data), and a folder's stream listed again
// through its "." entry.
std::vector<FlsEntry> fls_regular_entries(const std::string& listing);

}  // namespace vauldry::test
