// The walk of one file system of an image, from its root, depth first.
#pragma once

#include <memory>
#include <string>

#include "scan/sources/image_reading.h"
#include "scan/sources/image_walk.h"

namespace vauldry::scan {

// Walks a file system from its root, depth first.
bool walk_file_system(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                      const std::string& root_path);

}  // namespace vauldry::scan
