// Orchestration of the disk-image source: an image opened as its container
// (or raw), its segments and media checked, then its volume system walked
// partition by partition, or the file system at its start, with carving
// where asked.
#include "scan/sources/image_source.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/sources/ewf_reading.h"
#include "scan/sources/file_system_walk.h"
#include "scan/sources/image_carving.h"
#include "scan/sources/image_container.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_reading.h"
#include "scan/sources/image_segments.h"
#include "scan/sources/image_verify.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/layered_disks.h"
#include "scan/text/text.h"

namespace vauldry::scan {

bool emit_problem(ImageWalk& walk, std::string path, std::string problem,
                  std::shared_ptr<const FileSystemHandle> fs, std::optional<std::uint64_t> inode,
                  std::optional<std::uint64_t> fs_offset) {
  if (stopping(walk.access)) {
    return false;  // the image's reads fail once a stop comes: not the image's fault
  }
  auto file = std::make_shared<ImageFile>();
  file->origin.image = walk.image ? walk.image->path : path;
  file->origin.fs_offset = fs ? static_cast<std::uint64_t>(fs->fs->offset) : fs_offset;
  file->origin.inode = inode;
  file->origin.partition = walk.partition;
  file->problem = std::move(problem);
  file->fs = std::move(fs);
  file->image = walk.image;
  return walk.emit({.task = {.path = std::move(path),
                             .source = &IMAGE_FILES,
                             .item = std::move(file),
                             .named = true}});
}

void say_layer(ImageWalk& walk, LayerMet layer) {
  if (!walk.state.images.empty()) {
    walk.state.images.back().layers.push_back(std::move(layer));
  }
}

namespace {

// A file system that runs past the image's end: the image was cut short, or
// a split raw set lacks its last segments. Said once for the file system as
// a record of its own (its files past the end fail each with their own);
// false when the scan is to stop.
bool say_cut_short(ImageWalk& walk, const TSK_FS_INFO* fs, const std::string& path) {
  const TSK_IMG_INFO* image = walk.image->image;
  if (image == nullptr || fs->block_size == 0 || fs->offset < 0 || image->size <= 0) {
    return true;
  }
  const auto size = static_cast<std::uint64_t>(image->size);
  const auto start = static_cast<std::uint64_t>(fs->offset);
  const auto blocks = static_cast<std::uint64_t>(fs->block_count);
  if (start >= size || blocks <= (size - start) / fs->block_size) {
    return true;  // it ends within the image
  }
  // Inside a layer (a logical volume, a shadow copy store) the bytes are
  // that volume's, and it is the volume that is short.
  const bool layer = !walk.layer.empty();
  std::string why = (layer ? "the volume ends at byte " : "the image ends at byte ") +
                    std::to_string(size) + ", inside this file system (" + std::to_string(blocks) +
                    " blocks of " + std::to_string(fs->block_size) + " bytes from byte " +
                    std::to_string(start);
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  why += blocks <= (MOST - start) / fs->block_size
             ? ", to byte " + std::to_string(start + blocks * fs->block_size) + ")"
             : ")";
  const int files = walk.image->opened != nullptr ? walk.image->opened->num_img : 1;
  why += layer       ? ": the volume is smaller than its file system"
         : files > 1 ? ": the split raw set may lack segment files after the " +
                           std::to_string(files) + " found"
                     : ": the image is cut short";
  return emit_problem(walk, path, why);
}

}  // namespace

std::shared_ptr<const FileSystemHandle> walk_files(ImageWalk& walk, TSK_FS_INFO* opened,
                                                   const std::string& path) {
  if (!say_cut_short(walk, opened, path)) {
    return nullptr;
  }
  if (!walk.state.images.empty()) {
    walk.state.images.back().file_systems.push_back(
        {.offset = static_cast<std::uint64_t>(opened->offset),
         .kind = tsk_fs_type_toname(opened->ftype),
         .layer = walk.layer,
         .path = path,
         .type = static_cast<std::uint64_t>(opened->ftype),
         .sector_size = opened->img_info != nullptr
                            ? static_cast<std::uint64_t>(opened->img_info->sector_size)
                            : 0,
         .block_size = opened->block_size,
         .block_count = static_cast<std::uint64_t>(opened->block_count),
         .first_block = static_cast<std::uint64_t>(opened->first_block),
         .last_block = static_cast<std::uint64_t>(opened->last_block),
         .partition = walk.partition ? std::optional(*walk.partition) : std::nullopt});
  }
  auto fs = std::make_shared<FileSystemHandle>();
  fs->image = walk.image;
  fs->fs = opened;
  fs->layers =
      image_and_file_system_layers({.image = walk.image->path,
                                    .fs_offset = static_cast<std::uint64_t>(opened->offset),
                                    .fs_path = path,
                                    .partition = walk.partition},
                                   walk.image->layers);
  return walk_file_system(walk, fs, path) ? fs : nullptr;
}

bool walk_opened(ImageWalk& walk, TSK_FS_INFO* opened, const std::string& path) {
  return walk_files(walk, opened, path) != nullptr &&
         (!walk.carver.options.enabled || carve_free_space(walk, opened, path));
}

namespace {

// A file system found at the volume's start walked: an NTFS one with its
// shadow copies.
bool walk_found(ImageWalk& walk, TSK_FS_INFO* fs, const Volume& volume) {
  return TSK_FS_TYPE_ISNTFS(fs->ftype) ? walk_ntfs_volume(walk, fs, volume)
                                       : walk_opened(walk, fs, volume.path);
}

// The layer kind that recognises the volume's first bytes, or none.
const VolumeLayerKind* layer_kind_at(const ImageWalk& walk, const Volume& volume) {
  std::vector<std::uint8_t> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(VOLUME_HEAD_BYTES, volume.end - volume.offset)));
  const std::int64_t got =
      head.empty() ? 0 : read_image(*walk.image, static_cast<std::int64_t>(volume.offset), head);
  if (got <= 0) {
    return nullptr;
  }
  head.resize(static_cast<std::size_t>(got));
  for (const VolumeLayerKind* kind : volume_layer_kinds()) {
    if (kind->recognises(head)) {
      return kind;
    }
  }
  return nullptr;
}

// A layer's signature where a file system the library reads lies (a boot
// area or a FAT's name field is anyone's to write): the file system is
// walked, and the signature said.
void say_signature_over(ImageWalk& walk, const VolumeLayerKind* kind, const TSK_FS_INFO* fs,
                        const std::string& path) {
  if (kind != nullptr) {
    say_layer(walk, {.path = path,
                     .kind = kind->name,
                     .facts = std::string("its signature over a file system (") +
                              tsk_fs_type_toname(fs->ftype) + ")",
                     .opened = false,
                     .reason = "the file system at its start was walked"});
  }
}

}  // namespace

bool walk_volume(ImageWalk& walk, const Volume& volume, const std::string& none,
                 const std::string& hint) {
  TSK_FS_INFO* fs =
      tsk_fs_open_img(walk.image->image, static_cast<TSK_OFF_T>(volume.offset), TSK_FS_TYPE_DETECT);
  const std::string reason = fs != nullptr ? "" : library_error("not recognised") + hint;
  const VolumeLayerKind* kind = layer_kind_at(walk, volume);
  if (fs != nullptr) {
    say_signature_over(walk, kind, fs, volume.path);
    return walk_found(walk, fs, volume);
  }
  if (kind != nullptr) {
    return kind->walk(walk, volume);
  }
  const bool carve = walk.carver.options.enabled;
  return emit_problem(walk, volume.path, none + (carve ? "; carved: " : ": ") + reason, nullptr,
                      std::nullopt, volume.offset) &&
         (!carve || carve_whole(walk, volume.path, volume.offset, volume.end));
}

namespace {

// The volumes of a disk walked so far, by where they start: the path they
// were walked under, and where they end.
struct WalkedVolume {
  std::string path;
  std::uint64_t end = 0;
};
using WalkedVolumes = std::map<std::uint64_t, WalkedVolume>;

// Where partitioning tools start a volume: a file system in unpartitioned
// space is looked for at the space's start and here.
constexpr std::uint64_t VOLUME_ALIGNMENT = 1 << 20;

// A file system in unpartitioned space (`slot`) at `start`: walked as
// `IMAGE/unalloc@START`, the space past its end counted as not walked (and
// carved with --carve). None found: the whole slot is. `walked` holds the
// volumes walked so far, by where they start. False: a stop.
bool walk_unpartitioned_space(ImageWalk& walk, const Volume& slot, const std::string& image_path,
                              WalkedVolumes& walked) {
  std::vector<std::uint64_t> starts{slot.offset};
  // The first boundary past the slot's start (a table's own sectors come
  // first: a GPT's unallocated space starts at 0, its first volume at 1 MiB).
  const std::uint64_t aligned = (slot.offset / VOLUME_ALIGNMENT + 1) * VOLUME_ALIGNMENT;
  if (aligned < slot.end) {
    starts.push_back(aligned);
  }
  std::uint64_t unread_from = slot.offset;
  for (const std::uint64_t start : starts) {
    if (const auto earlier = walked.find(start); earlier != walked.end()) {
      // Walked already (a file system behind the partition table).
      unread_from = std::max(unread_from, std::min(earlier->second.end, slot.end));
      break;
    }
    const std::string path = image_path + "/unalloc@" + std::to_string(start);
    TSK_FS_INFO* fs =
        tsk_fs_open_img(walk.image->image, static_cast<TSK_OFF_T>(start), TSK_FS_TYPE_DETECT);
    tsk_error_reset();
    // A layer there (an LVM physical volume, an encrypted volume) takes
    // the rest of the slot.
    const Volume rest{.offset = start, .end = slot.end, .path = path};
    const VolumeLayerKind* kind = layer_kind_at(walk, rest);
    if (fs == nullptr && kind != nullptr) {
      say_layer(walk, {.path = path,
                       .kind = "unpartitioned space",
                       .facts = std::string("a layer (") + kind->name + ") at byte " +
                                std::to_string(start) + " that no partition holds",
                       .opened = true});
      walked.emplace(start, WalkedVolume{.path = path, .end = slot.end});
      if (start > slot.offset && !walk.state.images.empty()) {
        walk.state.images.back().unpartitioned_unread += start - slot.offset;
      }
      return kind->walk(walk, rest) && (start == slot.offset || !walk.carver.options.enabled ||
                                        carve_whole(walk, slot.path, slot.offset, start));
    }
    if (fs == nullptr) {
      continue;
    }
    say_signature_over(walk, kind, fs, path);
    const std::uint64_t fs_end =
        start + static_cast<std::uint64_t>(fs->block_count) * std::max<unsigned>(fs->block_size, 1);
    walked.emplace(start, WalkedVolume{.path = path, .end = fs_end});
    say_layer(walk, {.path = path,
                     .kind = "unpartitioned space",
                     .facts = std::string("a file system (") + tsk_fs_type_toname(fs->ftype) +
                              ") at byte " + std::to_string(start) + " that no partition holds",
                     .opened = true});
    if (!walk_found(walk, fs, {.offset = start, .end = std::min(fs_end, slot.end), .path = path})) {
      return false;
    }
    // What lies before it stays unread; what lies past it is looked at as
    // the rest of the slot.
    unread_from = std::max(unread_from, std::min(fs_end, slot.end));
    if (start > slot.offset && walk.carver.options.enabled &&
        !carve_whole(walk, slot.path, slot.offset, start)) {
      return false;
    }
    if (!walk.state.images.empty() && start > slot.offset) {
      walk.state.images.back().unpartitioned_unread += start - slot.offset;
    }
    break;
  }
  if (unread_from >= slot.end) {
    return true;
  }
  if (!walk.state.images.empty()) {
    walk.state.images.back().unpartitioned_unread += slot.end - unread_from;
  }
  return !walk.carver.options.enabled || carve_whole(walk, slot.path, unread_from, slot.end);
}

// Whether the library finds a volume system or a file system at the start
// of an image.
bool holds_something(TSK_IMG_INFO* image) {
  if (TSK_VS_INFO* volumes = tsk_vs_open(image, 0, TSK_VS_TYPE_DETECT)) {
    tsk_vs_close(volumes);
    return true;
  }
  TSK_FS_INFO* fs = tsk_fs_open_img(image, 0, TSK_FS_TYPE_DETECT);
  tsk_error_reset();
  if (fs != nullptr) {
    tsk_fs_close(fs);
    return true;
  }
  return false;
}

// What opening an image found to say: the segments missing from an EWF
// set, why it cannot be opened as its container, and why a file read raw
// in which nothing is found may be something else.
struct Opening {
  std::vector<std::string> missing{};
  std::string container_problem{};
  std::string hint{};
  int segments = 1;  // the files an EWF set was opened from
};

// Opens the image as `container`; `image.opened` stays null when it cannot
// be.
Opening open_container(ImageHandle& image, Container container) {
  Opening opening;
  if (container == Container::ewf) {
    // Read directly, so that a chunk that fails is said (ewf_reading.h).
    EwfOpening ewf = open_ewf(image.path);
    opening.segments = ewf.segments;
    image.opened = ewf.image;
    image.ewf = ewf.reader;
    opening.missing = std::move(ewf.missing);
    opening.container_problem = ewf.problem;
  } else {
    image.opened = tsk_img_open_utf8_sing(image.path.c_str(), library_type(container), 0);
    opening.container_problem =
        image.opened == nullptr ? library_error("the image cannot be opened") : "";
  }
  return opening;
}

// Not the container its header says: read raw if that finds anything.
void read_raw_instead(ImageHandle& image, const Opening& opening, const WalkState& state) {
  TSK_IMG_INFO* raw = tsk_img_open_utf8_sing(image.path.c_str(), TSK_IMG_TYPE_RAW, 0);
  if (raw != nullptr && holds_something(raw)) {
    image.opened = raw;
    if (state.notice) {
      state.notice(display_path(image.path) + ": not a container its header says (" +
                   opening.container_problem + "): read raw");
    }
  } else if (raw != nullptr) {
    tsk_img_close(raw);
  }
  tsk_error_reset();
}

// A raw image that starts with a container's signature whose header does
// not hold: said when something is found in it, else a hint for the error
// record.
void judge_signature(const ImageHandle& image, const char* looks_like, const WalkState& state,
                     Opening& opening) {
  const bool found = holds_something(image.opened);
  if (found && state.notice && !state.image_type) {
    state.notice(display_path(image.path) + ": starts with " + looks_like +
                 " signature, but its header does not hold: read raw");
  }
  if (!found) {
    opening.hint =
        std::string(" (it starts with ") + looks_like + " signature, but its header does not hold)";
  }
}

// Opens the image as `container`, or raw when it is not the container its
// header says (unless --image-type named it).
Opening open_image(ImageHandle& image, Container container, const ImageStart& start,
                   const WalkState& state) {
  Opening opening = open_container(image, container);
  if (image.opened == nullptr && container != Container::raw && !state.image_type) {
    read_raw_instead(image, opening, state);
  }
  if (image.opened != nullptr && start.looks_like != nullptr && container == Container::raw) {
    judge_signature(image, start.looks_like, state, opening);
  }
  return opening;
}

// Says the segments missing from the image's set. False: a stop.
bool say_missing_segments(ImageWalk& walk, const std::string& image_path,
                          const std::vector<std::string>& missing) {
  for (const std::string& problem : missing) {
    if (!emit_problem(walk, image_path, problem)) {
      return false;
    }
  }
  if (const std::string gap = raw_segment_gap(walk.image->opened); !gap.empty()) {
    return emit_problem(walk, image_path,
                        gap + " is missing from the set: the segments after it are not read");
  }
  return true;
}

// An image without a volume system: the volume at its start walked;
// without a file system or a layer, said (and with `carve` carved whole),
// or refused as a compressed file (`refusal`).
bool walk_unpartitioned(ImageWalk& walk, const std::string& image_path, const char* refusal,
                        const std::string& hint, const CarveOptions& carve) {
  const Volume whole{
      .offset = 0, .end = static_cast<std::uint64_t>(walk.image->image->size), .path = image_path};
  if (refusal != nullptr) {
    TSK_FS_INFO* fs = tsk_fs_open_img(walk.image->image, 0, TSK_FS_TYPE_DETECT);
    if (fs != nullptr) {
      return walk_found(walk, fs, whole);
    }
    tsk_error_reset();
    if (!carve.enabled) {
      return emit_problem(walk, image_path, refusal);  // compressed, it seems
    }
    // Never clean: the error record says so, carved or not.
    return emit_problem(walk, image_path,
                        std::string("no volume system or file system found; carved: ") + refusal) &&
           carve_whole(walk, image_path, 0, whole.end);
  }
  return walk_volume(walk, whole, "no volume system or file system found", hint);
}

// One partition (`path`) of the image's volume system: its volume walked;
// unpartitioned space looked at for a file system. `walked` holds the
// volumes walked so far, by where they start. False: a stop.
bool walk_partition(ImageWalk& walk, const TSK_VS_PART_INFO* part, const std::string& image_path,
                    const std::string& path, WalkedVolumes& walked) {
  const TSK_VS_INFO* volumes = walk.image->volumes;
  const auto offset = static_cast<std::uint64_t>(part->start) * volumes->block_size;
  const std::uint64_t end =
      std::min(offset + static_cast<std::uint64_t>(part->len) * volumes->block_size,
               static_cast<std::uint64_t>(std::max<TSK_OFF_T>(walk.image->image->size, 0)));
  if (offset >= end) {
    return true;  // past the image's end: nothing there to read
  }
  if ((part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) {
    return walk_unpartitioned_space(walk, {.offset = offset, .end = end, .path = path}, image_path,
                                    walked);
  }
  const auto [earlier, first_time] =
      walked.try_emplace(offset, WalkedVolume{.path = path, .end = end});
  if (!first_time) {
    return emit_problem(
        walk, path,
        "starts where " + display_path(earlier->second.path) + " does, which is scanned once",
        nullptr, std::nullopt, offset);
  }
  walk.partition =
      std::make_shared<const Partition>(Partition{.number = part->addr,
                                                  .type = part->desc != nullptr ? part->desc : "",
                                                  .start = static_cast<std::uint64_t>(part->start),
                                                  .sector_size = volumes->block_size});
  const bool go_on =
      walk_volume(walk, {.offset = offset, .end = end, .path = path}, "no file system found");
  walk.partition = nullptr;
  return go_on;
}

// A file system at the image's start behind its partition table (an ext2
// volume leaves its first KiB to boot code, where an MBR fits), when no
// partition starts there: walked as unpartitioned space. False: a stop.
bool walk_behind_table(ImageWalk& walk, const std::string& image_path, WalkedVolumes& walked) {
  for (TSK_PNUM_T i = 0; i < walk.image->volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(walk.image->volumes, i);
    if (part != nullptr && part->start == 0 && (part->flags & TSK_VS_PART_FLAG_ALLOC) != 0) {
      return true;
    }
  }
  TSK_FS_INFO* fs = tsk_fs_open_img(walk.image->image, 0, TSK_FS_TYPE_DETECT);
  tsk_error_reset();
  if (fs == nullptr) {
    return true;
  }
  const std::string path = image_path + "/unalloc@0";
  say_layer(walk, {.path = path,
                   .kind = "unpartitioned space",
                   .facts = std::string("a file system (") + tsk_fs_type_toname(fs->ftype) +
                            ") at byte 0, behind the partition table",
                   .opened = true});
  const std::uint64_t fs_end =
      static_cast<std::uint64_t>(fs->block_count) * std::max<unsigned>(fs->block_size, 1);
  walked.emplace(0, WalkedVolume{.path = path, .end = fs_end});
  return walk_found(walk, fs, {.offset = 0, .end = fs_end, .path = path});
}

// The partitions of the image's volume system, in table order.
bool walk_partitions(ImageWalk& walk, const std::string& image_path) {
  // Volumes walked so far, by where they start (a file system is found at
  // its start, whatever the entry says of its end): a table whose entries
  // repeat one (2,000 GPT entries over one file system) walks it once.
  WalkedVolumes walked;
  if (!walk_behind_table(walk, image_path, walked)) {
    return false;
  }
  for (TSK_PNUM_T i = 0; i < walk.image->volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(walk.image->volumes, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_META) != 0) {
      continue;  // the tables themselves
    }
    const std::string path = image_path + "/vol" + std::to_string(part->addr);
    if (!walk_partition(walk, part, image_path, path, walked)) {
      return false;
    }
  }
  return true;
}

// The image a container library decodes (a qcow2 disk and its backing
// files, a differencing VHD and its parents), or none when the library's
// own readers serve.
std::optional<LayeredDisk> open_layered(const ImageHandle& image, Container container,
                                        const ImageStart& start, const WalkState& state) {
  if (container == Container::qcow) {
    return open_qcow(image.path, state.layers.parents);
  }
  if ((container == Container::vhd || container == Container::vhdx) &&
      vhd_kind(image.path) == VhdKind::differencing) {
    return open_vhd_chain(image.path, state.layers.parents);
  }
  // A VHD whose footer's checksum fails (some tools write it wrong) is read
  // as the VHD libvhdi opens, not raw.
  if (container == Container::raw && !state.image_type && start.looks_like != nullptr &&
      std::string_view(start.looks_like) == "a VHD image's" &&
      vhd_kind(image.path) != VhdKind::not_opened) {
    if (state.notice) {
      state.notice(display_path(image.path) +
                   ": a VHD whose footer's checksum does not hold: read through libvhdi");
    }
    return open_vhd_chain(image.path, state.layers.parents);
  }
  return std::nullopt;
}

// Walks one image: opened, its set's gaps said, its media verified when
// asked, then its partitions or the volume at its start.
bool walk_image(const std::string& image_path, const CarveOptions& carve, WalkState& state,
                const FileAccess& access, const EmitTask& emit) {
  Carver carver{.options = carve};
  ImageWalk walk{
      .state = state, .access = access, .emit = emit, .carver = carver, .image = nullptr};
  const ImageStart start = image_start(image_path);
  const Container container = state.image_type.value_or(start.container);
  auto image = std::make_shared<ImageHandle>();
  image->path = image_path;
  image->layers = image_layer(image_path);
  Opening opening;
  std::string kind;
  std::vector<std::string> chain;  // a layered disk's files, child first
  if (std::optional<LayeredDisk> layered = open_layered(*image, container, start, state)) {
    if (layered->image == nullptr) {
      return emit_problem(walk, image_path, layered->problem);
    }
    image->opened = layered->image;
    kind = layered->kind;
    chain = std::move(layered->chain);
    opening.segments = static_cast<int>(chain.size());
  } else {
    opening = open_image(*image, container, start, state);
    if (image->opened == nullptr) {
      return emit_problem(walk, image_path,
                          container == Container::ewf
                              ? "the image cannot be opened: " + opening.container_problem
                              : opening.container_problem);
    }
    kind = kind_name(container, image->opened);
    opening.segments =
        container == Container::ewf ? opening.segments : std::max(image->opened->num_img, 1);
  }
  walk.image = image;
  if (!say_missing_segments(walk, image_path, opening.missing)) {
    return false;
  }
  open_segments(*image);
  read_until_stopped(*image, walk.access.stop);
  ImageFacts& facts = state.images.emplace_back(
      ImageFacts{.path = image_path,
                 .kind = kind,
                 .files = opening.segments,
                 .size = static_cast<std::uint64_t>(image->opened->size)});
  // Each parent read under the disk, named: the chain is what the case
  // record quotes (a --parent given in another order reads another disk).
  for (std::size_t i = 1; i < chain.size(); ++i) {
    facts.layers.push_back({.path = chain[i],
                            .kind = container == Container::qcow ? "backing file" : "parent disk",
                            .facts = "read under " + display_path(chain[i - 1]),
                            .opened = true});
  }
  if (image->ewf != nullptr) {
    ewf_facts(*image->ewf, facts);
  }
  if (state.verify && !verify_media(walk, facts)) {
    return false;
  }
  image->volumes = tsk_vs_open(image->image, 0, TSK_VS_TYPE_DETECT);
  tsk_error_reset();
  if (image->volumes == nullptr) {
    return walk_unpartitioned(walk, image_path, start.compressed, opening.hint, carve);
  }
  facts.volumes = tsk_vs_type_toname(image->volumes->vstype);
  return walk_partitions(walk, image_path);
}

}  // namespace

bool walk_layer_image(ImageWalk& walk, std::shared_ptr<ImageHandle> layer,
                      const std::string& path) {
  if (walk.layer_depth >= MOST_LAYER_DEPTH) {
    return emit_problem(walk, path,
                        "layers nested more than " + std::to_string(MOST_LAYER_DEPTH) +
                            " deep: this one is not read");
  }
  if (!walk.state.images.empty()) {
    ImageFacts& facts = walk.state.images.back();
    if (facts.layers.size() >= MOST_LAYERS_PER_IMAGE) {
      // Said once; the rest counted in the image's facts.
      return facts.layers_left_out++ > 0 ||
             emit_problem(walk, path,
                          "more than " + std::to_string(MOST_LAYERS_PER_IMAGE) +
                              " layers in this image: this one and those after it are not read");
    }
  }
  Carver carver{.options = walk.carver.options};
  layer->volumes = tsk_vs_open(layer->image, 0, TSK_VS_TYPE_DETECT);
  tsk_error_reset();
  ImageWalk inner{.state = walk.state,
                  .access = walk.access,
                  .emit = walk.emit,
                  .carver = carver,
                  .image = layer,
                  .layer = path,
                  .layer_depth = walk.layer_depth + 1};
  if (layer->volumes == nullptr) {
    return walk_volume(
        inner, {.offset = 0, .end = static_cast<std::uint64_t>(layer->image->size), .path = path},
        "no file system found");
  }
  return walk_partitions(inner, path);
}

std::vector<std::pair<std::string, std::string>> image_library_versions() {
  return {{"libtsk", tsk_version_get_str()}, {"libewf", ewf_version()}};
}

bool images_supported() {
  return true;
}

bool expand_image(const std::string& image_path, const CarveOptions& carve, WalkState& state,
                  const FileAccess& access, const EmitTask& emit) {
  try {
    return walk_image(image_path, carve, state, access, emit);
  } catch (const std::bad_alloc&) {
    // A hostile volume can ask for more than there is: that image ends
    // here, said, and the scan goes on with the next.
    auto file = std::make_shared<ImageFile>();
    file->origin.image = image_path;
    file->problem = "out of memory while reading this image: the rest of it was not read";
    return emit(
        {.task = {
             .path = image_path, .source = &IMAGE_FILES, .item = std::move(file), .named = true}});
  }
}

}  // namespace vauldry::scan
