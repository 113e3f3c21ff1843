// Discarding bytes of a file descriptor inside the kernel (Linux): the bytes
// still pass strictly forward through the descriptor, once, but are never
// copied into the process. Used by skip_bytes for streams on a descriptor.
#pragma once

#include <cstdint>
#include <istream>

#if defined(__linux__) && defined(__GLIBCXX__)
#define VAULDRY_KERNEL_SKIP 1
#include <ext/stdio_filebuf.h>
#else
#define VAULDRY_KERNEL_SKIP 0
#endif

namespace vauldry {

#if VAULDRY_KERNEL_SKIP
// The stream buffer of an input stream that reads a descriptor directly.
using DescriptorBuffer = __gnu_cxx::stdio_filebuf<char>;
#endif

struct KernelDiscard {
  std::int64_t passed = 0;  // bytes the descriptor moved forward
  bool met_end = false;     // the source ended (or failed) before `count`
};

// Passes up to `count` bytes of `fd` to /dev/null: sendfile for files,
// splice for pipes. Stops early, without meeting the end, where the kernel
// refuses the descriptor; the caller reads the rest the portable way.
KernelDiscard discard_in_kernel(int fd, std::int64_t count);

// Skips up to `count` bytes of `in` through the kernel when `in` reads a
// descriptor: first the bytes its buffer already holds, then the descriptor.
// Gives the bytes passed; on meeting the end it leaves `in` at its end.
std::int64_t skip_through_kernel(std::istream& in, std::int64_t count);

}  // namespace vauldry
