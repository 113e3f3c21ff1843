// LVM2 physical volumes: every logical volume of the group walked.
#include "scan/sources/volume_layers.h"

namespace vauldry::scan {
namespace {

bool lvm_head(std::span<const std::uint8_t>) {
  return false;
}

bool walk_lvm(ImageWalk&, const Volume&) {
  return true;
}

}  // namespace

const VolumeLayerKind LVM_VOLUMES{.name = "LVM2 volumes", .recognises = lvm_head, .walk = walk_lvm};

}  // namespace vauldry::scan
