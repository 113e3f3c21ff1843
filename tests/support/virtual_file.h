// A read-only stream source that stands for a file too large to hold: `size`
// bytes, the first ones given by `prefix`, byte i after that virtual_byte(i).
// It cannot seek. Reads of more than BULK_READ bytes, which only a skip makes,
// are counted but not filled in: the skip discards them anyway.
#pragma once

#include <cstdint>
#include <limits>
#include <streambuf>
#include <string>

namespace vauldry::test {

std::uint8_t virtual_byte(std::uint64_t index);

struct VirtualFile : std::streambuf {
  static constexpr std::streamsize BULK_READ = 64 * 1024;

  // `gap_at`: the source reports its end once at that position and then goes
  // on delivering, as a terminal or a pipe between two writers can.
  VirtualFile(std::string prefix, std::uint64_t size,
              std::uint64_t gap_at = std::numeric_limits<std::uint64_t>::max());

  std::uint64_t position = 0;

 protected:
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* destination, std::streamsize count) override;

 private:
  std::uint64_t limit();
  char byte_at(std::uint64_t index) const;

  std::string prefix_;
  std::uint64_t size_;
  std::uint64_t gap_at_;
  bool gap_passed_ = false;
};

}  // namespace vauldry::test
