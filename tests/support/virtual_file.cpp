/*
 * Computes the bytes of a huge stream on demand from their index, so nothing but the prefix is
 * stored. Reads go through limit(), which says how far they may run and stages the one-time false
 * end.
 */
#include "virtual_file.h"

#include <algorithm>

namespace vauldry::test {

std::uint8_t virtual_byte(std::uint64_t index) {
  // splitmix64: no period that a wrapped 32-bit position could hit.
  std::uint64_t z = index + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

VirtualFile::VirtualFile(std::string prefix, std::uint64_t size, std::uint64_t gap_at)
    : prefix_(std::move(prefix)), size_(size), gap_at_(gap_at) {}

// Changes state, so call it once per read. With size 20 and gap_at 10, reads stop at 10, the next
// call returns 10 and so signals the end, and later calls return 20. Even a peek uses up the gap.
std::uint64_t VirtualFile::limit() {
  if (!gap_passed_ && position >= gap_at_) {
    gap_passed_ = true;  // this call reports the end; the next one goes on
    return position;
  }
  return gap_passed_ ? size_ : std::min(size_, gap_at_);
}

// The index counts from the start of the stream: after a 3-byte prefix comes virtual_byte(3), not
// virtual_byte(0).
char VirtualFile::byte_at(std::uint64_t index) const {
  return static_cast<char>(index < prefix_.size() ? static_cast<std::uint8_t>(prefix_[index])
                                                  : virtual_byte(index));
}

VirtualFile::int_type VirtualFile::underflow() {
  return limit() > position ? traits_type::to_int_type(byte_at(position)) : traits_type::eof();
}

// Overridden because there is no get area for the default version to advance.
VirtualFile::int_type VirtualFile::uflow() {
  const int_type next = underflow();
  if (!traits_type::eq_int_type(next, traits_type::eof())) {
    ++position;
  }
  return next;
}

std::streamsize VirtualFile::xsgetn(char* destination, std::streamsize count) {
  const std::uint64_t available = limit() - position;
  const auto delivered = static_cast<std::streamsize>(
      std::min<std::uint64_t>(available, static_cast<std::uint64_t>(count)));
  if (delivered <= BULK_READ) {
    for (std::streamsize i = 0; i < delivered; ++i) {
      destination[i] = byte_at(position + static_cast<std::uint64_t>(i));
    }
  }
  position += static_cast<std::uint64_t>(delivered);
  return delivered;
}

}  // namespace vauldry::test
