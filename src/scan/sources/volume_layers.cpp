#include "scan/sources/volume_layers.h"

#include <utility>

#include "scan/sources/layer_image.h"

namespace vauldry::scan {

std::span<const VolumeLayerKind* const> volume_layer_kinds() {
  static const VolumeLayerKind* const KINDS[] = {&APFS_CONTAINERS, &LVM_VOLUMES, &BITLOCKER_VOLUMES,
                                                 &LUKS_VOLUMES, &FILEVAULT_VOLUMES};
  return KINDS;
}

ByteSource volume_bytes(const ImageWalk& walk, const Volume& volume) {
  return image_range(walk.image, static_cast<std::int64_t>(volume.offset),
                     static_cast<std::int64_t>(volume.end - volume.offset));
}

LayerChain volume_layer(LayerChain outer, std::string kind, std::string name,
                        std::optional<std::uint64_t> at, std::optional<std::string> created) {
  LayerFact kind_fact = text_fact("volume_kind", std::move(kind));
  kind_fact.shown = Shown::row;
  kind_fact.label = "Volume";
  LayerFact name_fact = text_fact("volume", std::move(name));
  name_fact.shown = Shown::joined;
  name_fact.label = "volume_kind";
  name_fact.before = " ";
  LayerFact at_fact = number_fact("volume_at", at);
  at_fact.shown = Shown::joined;
  at_fact.label = "volume_kind";
  at_fact.before = " at byte ";
  LayerFact created_fact = text_fact("volume_created", std::move(created));
  created_fact.shown = Shown::joined;
  created_fact.label = "volume_kind";
  created_fact.before = ", created ";
  return add_layer(
      std::move(outer), "volume",
      {std::move(kind_fact), std::move(name_fact), std::move(at_fact), std::move(created_fact)});
}

}  // namespace vauldry::scan
