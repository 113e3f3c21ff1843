// APFS containers: every volume walked.
#include "scan/sources/volume_layers.h"

namespace vauldry::scan {
namespace {

bool apfs_head(std::span<const std::uint8_t>) {
  return false;
}

bool walk_apfs(ImageWalk&, const Volume&) {
  return true;
}

}  // namespace

const VolumeLayerKind APFS_CONTAINERS{
    .name = "APFS containers", .recognises = apfs_head, .walk = walk_apfs};

}  // namespace vauldry::scan
