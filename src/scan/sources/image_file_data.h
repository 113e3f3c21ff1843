// The files of an image's file system as its tasks hold them: where each
// data attribute's bytes lie, the file's times, and its named streams.
#pragma once

#include <tsk/libtsk.h>

#include <memory>

#include "scan/sources/image_reading.h"
#include "scan/sources/image_walk.h"

namespace vauldry::scan {

// The tasks' files of a regular file: the file, then its named data
// streams. A file whose only attributes are indexes and named streams has
// no record of its own. `volume_label`: its FAT entry has the volume-label
// bit (and data, which no label has).
MadeFiles file_tasks(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                     TSK_FS_FILE* handle, bool deleted, bool volume_label = false);

// The tasks' files of an NTFS folder's named data streams.
MadeFiles folder_streams(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                         TSK_FS_FILE* handle, bool deleted);

}  // namespace vauldry::scan
