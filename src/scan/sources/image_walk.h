// What the parts of one image's walk share: the walk's state, and the task
// for what in the image cannot be read.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scan/sources/carving.h"
#include "scan/sources/file_reader.h"
#include "scan/sources/image_reading.h"
#include "scan/sources/walk.h"

namespace vauldry::scan {

// A file's tasks' files, each with what follows its name ("" for the file,
// ":STREAM" for a stream).
using MadeFiles = std::vector<std::pair<std::string, std::shared_ptr<const ImageFile>>>;

// The walk of one image.
struct ImageWalk {
  WalkState& state;
  const FileAccess& access;
  const EmitTask& emit;
  Carver& carver;
  std::shared_ptr<const ImageHandle> image;
  // Live files with more than one name in the file system being walked, by
  // inode: a second name reuses what the first made instead of loading the
  // metadata again (a corrupt size can cost the library seconds a load).
  std::unordered_map<TSK_INUM_T, MadeFiles> linked{};
};

// A task for what in the image cannot be read, with the library's reason.
bool emit_problem(ImageWalk& walk, std::string path, std::string problem,
                  std::shared_ptr<const FileSystemHandle> fs = nullptr,
                  std::optional<std::uint64_t> inode = std::nullopt,
                  std::optional<std::uint64_t> fs_offset = std::nullopt);

}  // namespace vauldry::scan
