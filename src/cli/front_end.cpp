#include "front_end.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "analysis/hidden_data.h"
#include "bitmap/bitmap_input.h"

namespace vauldry {
namespace {

constexpr const char* BANNER =
    "Vauldry Detector, Copyright (C) 2026 the Vauldry Detector authors, MIT License ";

void write_usage(std::ostream& err, const char* program) {
  // Three plain writes: standard error passes each one on at once.
  err << "no file name given\nusage: ";
  err << program;
  err << " <bmpfile>\n";
}

bool names_directory(const char* path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

int report_write_failure(std::ostream& err, int error_number) {
  err << "cannot write report";
  if (error_number != 0) {
    err << ": " << std::generic_category().message(error_number);
  }
  err << std::endl;
  return EXIT_REFUSED;
}

}  // namespace

void analyse(std::istream& in, std::ostream& report) {
  WindowBuffer buffer{};
  const BitmapGeometry geometry = probe_header(in, report, buffer);
  read_pixel_window(in, geometry, buffer);
  const EmbeddedLength length = decode_embedded_length(buffer);
  report_capacity_and_verdict(report, geometry, length);
  report_bit_dump(report, buffer);
}

int run_detector(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // A failed report write keeps its reason in errno: nothing later in the run
  // makes a failing system call once the report stream has gone bad.
  errno = 0;
  out << BANNER << std::endl;
  if (argc < 2 || argv == nullptr) {
    const bool has_name = argc >= 1 && argv != nullptr && argv[0] != nullptr;
    write_usage(err, has_name ? argv[0] : DEFAULT_PROGRAM_NAME);
    return EXIT_REFUSED;
  }
  const char* path = argv[1];
  std::ifstream input;
  if (!names_directory(path)) {
    input.open(path, std::ios::in | std::ios::binary);
  }
  if (!input.is_open()) {
    err << "cannot open file " << path << std::endl;
    return EXIT_REFUSED;
  }
  out << "Analysing file " << path << std::endl;
  if (out) {
    analyse(input, out);
  }
  input.close();
  // Every line is flushed as it is written, so a failed write shows here.
  if (!out) {
    return report_write_failure(err, errno);
  }
  return EXIT_REPORTED;
}

}  // namespace vauldry
