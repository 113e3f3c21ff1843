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

// Skips up to `count` bytes of `in` through the kernel when `in` reads a
// descriptor: first the bytes its buffer already holds, then the descriptor
// (sendfile into /dev/null for files, splice for pipes). Gives the bytes
// passed; on meeting the end it leaves `in` at its end. Where the kernel
// refuses the descriptor it stops early, and the caller reads the rest the
// portable way. Elsewhere it passes nothing.
std::int64_t skip_through_kernel(std::istream& in, std::int64_t count);

}  // namespace vauldry
