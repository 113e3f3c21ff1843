// Command-line front end: the banner, the argument rule, the open, the order
// of the analysis stages and the exit status.
#pragma once

#include <iosfwd>

namespace vauldry {

inline constexpr int EXIT_REPORTED = 0;  // the report was written in full
inline constexpr int EXIT_REFUSED = 1;   // no path, unopenable path, or report not written

// Stands in the usage line when the platform passes no program name at all.
inline constexpr const char* DEFAULT_PROGRAM_NAME = "vauldry-detector";

// The whole run: `argv[1]` is the bitmap, later arguments are ignored.
// The report goes to `out`, the two error messages to `err`.
int run_detector(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Runs the analysis stages in order over an input stream standing at the start
// of the file, with a zero-filled buffer, writing their lines to `report`.
void analyse(std::istream& in, std::ostream& report);

}  // namespace vauldry
