/*
 * Calls the scanner's entry function directly, with a bounded buffer as its standard output and a
 * string stream as its standard error. The text and status come back together once the call
 * returns, so a test can provoke output failures without a real full disk.
 */
#include "scan_in_process.h"

#include <algorithm>
#include <sstream>
#include <streambuf>

#include "scan/scanner.h"

namespace vauldry::test {

namespace {

// Output that takes `room` bytes, then fails every write.
struct BoundedOutput : std::streambuf {
  explicit BoundedOutput(std::size_t bytes) : room(bytes) {}

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= room) {
      return traits_type::eof();
    }
    taken.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    // The subtraction cannot wrap, because neither write function lets `taken` grow past `room`.
    // With room 10 and 8 bytes taken, a write of 5 stores 2 and returns 2, which the stream treats
    // as a failure.
    const auto fits = std::min(static_cast<std::size_t>(count), room - taken.size());
    taken.append(bytes, fits);
    return static_cast<std::streamsize>(fits);
  }

  std::size_t room;
  std::string taken;
};

}  // namespace

ScanRun scan_in_process(std::vector<std::string> args, const scan::FileAccess& access,
                        std::size_t output_room) {
  args.insert(args.begin(), "vauldry-scan");
  std::vector<const char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  BoundedOutput output(output_room);
  std::ostream out(&output);
  std::ostringstream err;
  const int status =
      scan::run_scanner(static_cast<int>(argv.size()), argv.data(), out, err, {}, access);
  return {output.taken, err.str(), status};
}

}  // namespace vauldry::test
