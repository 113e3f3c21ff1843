// What reads a file's bytes at an offset, whatever holds the file: a file
// on disk, a file in a disk image. Sources make one for each regular file;
// the scan and the evidence read through it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vauldry::scan {

// Reads `destination.size()` bytes at `offset`, fewer only at the end of the
// file; gives the bytes delivered, or -1 with errno set.
using PositionedRead =
    std::function<std::int64_t(std::int64_t offset, std::span<std::uint8_t> destination)>;

// Reads the next bytes of a file that can only be read forward (a FIFO, a
// device): gives the bytes delivered, 0 at its end, or -1 with errno set.
using ForwardRead = std::function<std::int64_t(std::span<std::uint8_t> destination)>;

}  // namespace vauldry::scan
