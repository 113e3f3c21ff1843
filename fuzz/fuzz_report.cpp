// Fuzz target: the five stages of a run over the fuzzer's bytes, read through
// an in-memory stream; any report of the wrong shape aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/front_end.h"
#include "support/report_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream report;
  vauldry::analyse(in, report);
  const std::string fault = vauldry::test::report_shape_fault(report.str());
  if (!fault.empty()) {
    std::fprintf(stderr, "report of the wrong shape: %s\n%s", fault.c_str(), report.str().c_str());
    std::abort();
  }
  return 0;
}
