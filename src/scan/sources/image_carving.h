// Carving in an image's walk: the free space of a file system and its
// files' slack, a stretch with no file system carved whole, and the status
// line's word on such long stages (carving, --verify).
#pragma once

#include <tsk/libtsk.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "scan/sources/image_walk.h"

namespace vauldry::scan {

// A long stage of an image's walk (carving a region, --verify): what it
// does to which path, over which image bytes, since when.
struct CarveStage {
  std::string path;
  const char* doing = "carving";
  std::uint64_t start = 0;  // the region, in image bytes
  std::uint64_t end = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// Tells the scan how far `stage` is at image offset `at`: bytes done of the
// region's total, the rate, the time left, with the bytes read since it
// last said. False: the scan is stopping.
bool say_progress(ImageWalk& walk, const CarveStage& stage, std::uint64_t at,
                  std::uint64_t bytes_read);

// Carving is over: the status line shows files again.
bool say_progress_done(ImageWalk& walk);

// Carves the free blocks of the file system `fs` (at `path`), each run of
// consecutive ones as one range, then the slack of the files its walk met
// (at `path:slack`).
bool carve_free_space(ImageWalk& walk, TSK_FS_INFO* fs, const std::string& path);

// Whether the block of image offset `at` is free in `fs`: carved as free
// space (a live file whose clusters its file system says are free).
bool in_free_space(TSK_FS_INFO* fs, std::uint64_t at);

// A stretch without a file system, carved whole.
bool carve_whole(ImageWalk& walk, const std::string& path, std::uint64_t start, std::uint64_t end);

}  // namespace vauldry::scan
