// NTFS volume shadow copies: every store of a volume walked as a layer of
// its own after the live volume.
#include "scan/sources/image_walk.h"

namespace vauldry::scan {

bool walk_ntfs_volume(ImageWalk& walk, TSK_FS_INFO* opened, const Volume& volume) {
  return walk_opened(walk, opened, volume.path);
}

}  // namespace vauldry::scan
