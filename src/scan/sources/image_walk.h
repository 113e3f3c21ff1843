// What the parts of one image's walk share: the walk's state, and the task
// for what in the image cannot be read.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  // The path of the layer whose image `image` is, or empty for the image
  // file itself; and how many layers deep that is.
  std::string layer{};
  int layer_depth = 0;
  // While an NTFS volume with shadow copies is walked, view by view (the
  // live volume, then each store): what decides the bytes of the files the
  // views walked so far gave, so that a store's file whose bytes an earlier
  // view gave is counted, not emitted again (shadow_copies.h). Null
  // elsewhere.
  struct SnapshotDigests* snapshot_digests = nullptr;
  // The partition of `image`'s volume system whose volume is being walked,
  // or null (an unpartitioned image, unpartitioned space).
  std::shared_ptr<const Partition> partition{};
};

// Layers inside layers are walked this deep at most: a volume whose layer
// holds itself (a logical volume mapped over its own physical volume's
// label) ends here.
inline constexpr int MOST_LAYER_DEPTH = 8;

// An image's layers are walked up to this many (a disk holds a few
// volumes, a volume at most 64 shadow copies): past it, a hostile image's
// layers, nested or side by side, are counted, not walked.
inline constexpr std::size_t MOST_LAYERS_PER_IMAGE = 4096;

// A volume of the image being walked: a partition, the image whole, a
// stretch of unpartitioned space, or a layer's volume, at `path`.
struct Volume {
  std::uint64_t offset = 0;  // in the image the walk reads (`ImageWalk::image`)
  std::uint64_t end = 0;
  std::string path;
};

// A kind of layer a volume may hold in place of a file system: an APFS
// container, an LVM physical volume, an encrypted volume. `recognises`
// looks at the volume's first bytes (VOLUME_HEAD_BYTES, fewer when the
// volume is smaller); `walk` walks what it holds, or says why it cannot,
// and records it in the image's facts. False from `walk`: a stop.
struct VolumeLayerKind {
  const char* name;
  bool (*recognises)(std::span<const std::uint8_t> head);
  bool (*walk)(ImageWalk& walk, const Volume& volume);
};

inline constexpr std::size_t VOLUME_HEAD_BYTES = 8192;

// The kinds, in the order they are tried.
std::span<const VolumeLayerKind* const> volume_layer_kinds();

// The files of a file system opened at `path` walked (its free space not
// carved); its handle, or null on a stop.
std::shared_ptr<const FileSystemHandle> walk_files(ImageWalk& walk, TSK_FS_INFO* opened,
                                                   const std::string& path);

// A file system opened at `path`: walked, then its free space carved when
// asked.
bool walk_opened(ImageWalk& walk, TSK_FS_INFO* opened, const std::string& path);

// An NTFS volume opened (`opened`): walked, then the shadow copy stores it
// holds, each as a layer of its own (shadow_copies.cpp).
bool walk_ntfs_volume(ImageWalk& walk, TSK_FS_INFO* opened, const Volume& volume);

// Walks a volume: the file system at its start (and an NTFS volume's
// shadow copies), else a layer it holds; else it is said (`none`, the
// words before the library's reason: "no file system found") and with
// --carve carved whole. False: a stop.
bool walk_volume(ImageWalk& walk, const Volume& volume, const std::string& none,
                 const std::string& hint = "");

// Walks the image of a layer (`layer`, its handle's `layers` naming it) at
// `path` as an image of its own: its volume system's partitions, or the
// volume at its start. Its carving keeps its own account. False: a stop.
bool walk_layer_image(ImageWalk& walk, std::shared_ptr<ImageHandle> layer, const std::string& path);

// Adds a layer met to the facts of the image being walked.
void say_layer(ImageWalk& walk, LayerMet layer);

// A task for what in the image cannot be read, with the library's reason.
bool emit_problem(ImageWalk& walk, std::string path, std::string problem,
                  std::shared_ptr<const FileSystemHandle> fs = nullptr,
                  std::optional<std::uint64_t> inode = std::nullopt,
                  std::optional<std::uint64_t> fs_offset = std::nullopt);

}  // namespace vauldry::scan
