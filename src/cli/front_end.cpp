#include "front_end.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "analysis/hidden_data.h"
#include "bitmap/bitmap_input.h"
#include "bitmap/kernel_discard.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#if VAULDRY_KERNEL_SKIP
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

int refuse_open(std::ostream& err, const char* path) {
  err << "cannot open file " << path << std::endl;
  return EXIT_REFUSED;
}

// Whether the report's reader went away early (`| head -1`), from the reason
// of the failed write: errno, and on Windows the system's own error code.
bool reader_went_away(int error_number) {
#ifdef _WIN32
  // The C runtime keeps the system's reason of its last failed call; a closed
  // pipe shows as one of these (wine reports "not connected").
  const auto reason = static_cast<DWORD>(_doserrno);
  if (reason == ERROR_NO_DATA || reason == ERROR_BROKEN_PIPE ||
      reason == ERROR_PIPE_NOT_CONNECTED) {
    return true;
  }
#endif
  return error_number == EPIPE;
}

int report_write_failure(std::ostream& err, int error_number, bool reader_gone) {
  // A closed pipe ends the run quietly, as it does where it raises SIGPIPE.
  if (reader_gone) {
    return EXIT_REFUSED;
  }
  err << "cannot write report";
  if (error_number != 0) {
    err << ": " << std::generic_category().message(error_number);
  }
  err << std::endl;
  return EXIT_REFUSED;
}

// The run after a successful open: the file line, the stages, the status.
int report_on(std::istream& input, const char* path, std::ostream& out, std::ostream& err) {
  out << "Analysing file " << path << std::endl;
  if (out) {
    analyse(input, out);
  }
  // Every line is flushed as it is written, so a failed write shows here,
  // its reason still in errno: no later system call of the run fails
  // unless reading the file does.
  if (out) {
    return EXIT_REPORTED;
  }
  const int error_number = errno;
  return report_write_failure(err, error_number, reader_went_away(error_number));
}

#if VAULDRY_KERNEL_SKIP

// Opens `path` read-only; -1 when that fails or the path names a directory.
int open_for_reading(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

int run_on_path(const char* path, std::ostream& out, std::ostream& err) {
  const int fd = open_for_reading(path);
  if (fd < 0) {
    return refuse_open(err, path);
  }
  // The stream reads the descriptor itself, so skips can pass it to the kernel.
  DescriptorBuffer file(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream input(&file);
  const int status = report_on(input, path, out, err);
  file.close();
  return status;
}

#else

int run_on_path(const char* path, std::ostream& out, std::ostream& err) {
  std::ifstream input;
  std::error_code ignored;
  if (!std::filesystem::is_directory(path, ignored)) {
    input.open(path, std::ios::in | std::ios::binary);
  }
  if (!input.is_open()) {
    return refuse_open(err, path);
  }
  const int status = report_on(input, path, out, err);
  input.close();
  return status;
}

#endif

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
  errno = 0;  // a failed report write leaves its reason here
#ifdef _WIN32
  _doserrno = 0;
#endif
  out << BANNER << std::endl;
  if (argc < 2 || argv == nullptr) {
    const bool has_name = argc >= 1 && argv != nullptr && argv[0] != nullptr;
    write_usage(err, has_name ? argv[0] : DEFAULT_PROGRAM_NAME);
    return EXIT_REFUSED;
  }
  return run_on_path(argv[1], out, err);
}

}  // namespace vauldry
