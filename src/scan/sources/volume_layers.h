// The layers a volume may hold in place of a file system, each a kind of
// its own file (apfs_volumes.cpp, lvm_volumes.cpp, encrypted_volumes.cpp),
// and the layer a volume decoded inside another adds to its files'
// provenance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/records/provenance.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/libyal_library.h"

namespace vauldry::scan {

extern const VolumeLayerKind APFS_CONTAINERS;
extern const VolumeLayerKind LVM_VOLUMES;
extern const VolumeLayerKind BITLOCKER_VOLUMES;
extern const VolumeLayerKind LUKS_VOLUMES;
extern const VolumeLayerKind FILEVAULT_VOLUMES;

// The bytes of `volume`, in the image `walk` reads, for a library that
// decodes what it holds to read through (libyal_byte_handle).
ByteSource volume_bytes(const ImageWalk& walk, const Volume& volume);

// The layer of a volume a library decoded (a shadow copy store, a logical
// volume, an APFS volume, a decrypted volume) inside `outer`: what kind of
// volume it is ("shadow copy store"), its name as its path shows it
// ("vss1", "vg0/root"), where it lies in the image that holds it, and when
// it was made where it says.
LayerChain volume_layer(LayerChain outer, std::string kind, std::string name,
                        std::optional<std::uint64_t> at,
                        std::optional<std::string> created = std::nullopt);

}  // namespace vauldry::scan
