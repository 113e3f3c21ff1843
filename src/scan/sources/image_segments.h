// Split raw sets: the names their segments take (".000", ".001", ...;
// ".aa", ".ab", ...), and a segment missing from a set the library opened.
#pragma once

#include <tsk/libtsk.h>

#include <string>

namespace vauldry::scan {

// The name of the segment after `name` in a split raw set (".000" to
// ".001", ".aa" to ".ab"), or empty when its suffix is not a counter.
std::string next_raw_segment(const std::string& name);

// A segment missing from a split raw set the library opened: the library
// stops at the first name missing, so the set looks shorter and the
// segments after the gap are never read. Gives the first missing name when
// a later one exists.
std::string raw_segment_gap(const TSK_IMG_INFO* image);

}  // namespace vauldry::scan
