// Checks that report text has the shape every run must give, whatever the
// input: no, one or two warnings in order, the capacity line, one verdict
// line consistent with it, the length bits (which must spell the verdict's
// length), the title, two 128-digit blocks and the ruler.
#pragma once

#include <string>

namespace vauldry::test {

// `report` starts after the line that names the file. Gives an empty string
// when the shape holds, else what is wrong.
std::string report_shape_fault(const std::string& report);

}  // namespace vauldry::test
