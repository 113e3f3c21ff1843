// What an image file is: its container, told apart by the header it starts
// with, before the library opens it.
#pragma once

#include <tsk/libtsk.h>

#include <string>

#include "scan/sources/walk.h"

namespace vauldry::scan {

// How an image file's start reads: its container, what a signature whose
// header does not hold looked like, and why it would be refused as a
// compressed file should nothing be found in it read raw (a disk's boot
// code, or the first KiB an ext2 volume leaves unused, may start with the
// same bytes as any of these).
struct ImageStart {
  Container container = Container::raw;
  const char* looks_like = nullptr;
  const char* compressed = nullptr;
};

// How the image at `path` starts.
ImageStart image_start(const std::string& path);

// The image type the library is told to open `container` as (its own
// detection for a container it is left to find).
TSK_IMG_TYPE_ENUM library_type(Container container);

// The kind a container or a raw set was opened as, for the case record.
std::string kind_name(Container container, const TSK_IMG_INFO* opened);

}  // namespace vauldry::scan
