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
  file->problem = std::move(problem);
  file->fs = std::move(fs);
  return walk.emit({.task = {.path = std::move(path),
                             .source = &IMAGE_FILES,
                             .item = std::move(file),
                             .named = true}});
}

namespace {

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

// A file system opened at `path`: walked, then its free space carved when
// asked.
bool walk_opened(ImageWalk& walk, TSK_FS_INFO* opened, const std::string& path) {
  if (!walk.state.images.empty()) {
    walk.state.images.back().file_systems.emplace_back(static_cast<std::uint64_t>(opened->offset),
                                                       tsk_fs_type_toname(opened->ftype));
  }
  auto fs = std::make_shared<FileSystemHandle>();
  fs->image = walk.image;
  fs->fs = opened;
  fs->layers = image_and_file_system_layers(
      {.image = walk.image->path, .fs_offset = static_cast<std::uint64_t>(opened->offset)});
  if (!walk_file_system(walk, fs, path)) {
    return false;
  }
  return !walk.carver.options.enabled || carve_free_space(walk, opened, path);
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

// An image without a volume system: the file system at its start walked;
// without one, said (and with `carve` carved whole), or refused as a
// compressed file (`refusal`).
bool walk_unpartitioned(ImageWalk& walk, const std::string& image_path, const char* refusal,
                        const std::string& hint, const CarveOptions& carve) {
  TSK_FS_INFO* fs = tsk_fs_open_img(walk.image->image, 0, TSK_FS_TYPE_DETECT);
  if (fs == nullptr && refusal != nullptr && !carve.enabled) {
    tsk_error_reset();
    return emit_problem(walk, image_path, refusal);  // compressed, it seems
  }
  if (fs == nullptr) {
    // Never clean: the error record says so, carved or not.
    const std::string reason =
        refusal != nullptr ? refusal : library_error("not recognised") + hint;
    return emit_problem(walk, image_path,
                        std::string("no volume system or file system found") +
                            (carve.enabled ? "; carved: " : ": ") + reason) &&
           (!carve.enabled ||
            carve_whole(walk, image_path, 0, static_cast<std::uint64_t>(walk.image->image->size)));
  }
  return walk_opened(walk, fs, image_path);
}

// One partition (`path`) of the image's volume system: its file system
// walked, or, without one, said (and with `carve` carved whole);
// unpartitioned space carved. `walked` holds the volumes walked so far, by
// where they start. False: a stop.
bool walk_partition(ImageWalk& walk, const TSK_VS_PART_INFO* part, const std::string& path,
                    const CarveOptions& carve, std::map<std::uint64_t, std::string>& walked) {
  const TSK_VS_INFO* volumes = walk.image->volumes;
  const auto offset = static_cast<std::uint64_t>(part->start) * volumes->block_size;
  const std::uint64_t end = offset + static_cast<std::uint64_t>(part->len) * volumes->block_size;
  if ((part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) {
    // Unpartitioned space: nothing to walk, something to carve.
    return !carve.enabled || carve_whole(walk, path, offset, end);
  }
  const auto [earlier, first_time] = walked.try_emplace(offset, path);
  if (!first_time) {
    return emit_problem(
        walk, path,
        "starts where " + display_path(earlier->second) + " does, which is scanned once", nullptr,
        std::nullopt, offset);
  }
  TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT);
  if (fs == nullptr) {
    const std::string reason = library_error("not recognised");
    return emit_problem(
               walk, path,
               std::string("no file system found") + (carve.enabled ? "; carved: " : ": ") + reason,
               nullptr, std::nullopt, offset) &&
           (!carve.enabled || carve_whole(walk, path, offset, end));
  }
  return walk_opened(walk, fs, path);
}

// The partitions of the image's volume system, in table order.
bool walk_partitions(ImageWalk& walk, const std::string& image_path, const CarveOptions& carve) {
  // Volumes walked so far, by where they start (a file system is found at
  // its start, whatever the entry says of its end): a table whose entries
  // repeat one (2,000 GPT entries over one file system) walks it once.
  std::map<std::uint64_t, std::string> walked;
  for (TSK_PNUM_T i = 0; i < walk.image->volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(walk.image->volumes, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_META) != 0) {
      continue;  // the tables themselves
    }
    const std::string path = image_path + "/vol" + std::to_string(part->addr);
    if (!walk_partition(walk, part, path, carve, walked)) {
      return false;
    }
  }
  return true;
}

// Walks one image: opened, its set's gaps said, its media verified when
// asked, then its partitions or the file system at its start.
bool walk_image(const std::string& image_path, const CarveOptions& carve, WalkState& state,
                const FileAccess& access, const EmitTask& emit) {
  Carver carver{.options = carve};
  ImageWalk walk{
      .state = state, .access = access, .emit = emit, .carver = carver, .image = nullptr};
  const ImageStart start = image_start(image_path);
  const Container container = state.image_type.value_or(start.container);
  if (container == Container::qcow) {
    return emit_problem(walk, image_path,
                        "a QEMU qcow2 image, which this scanner does not read (convert it to "
                        "raw first: qemu-img convert -O raw IMAGE IMAGE.raw)");
  }
  auto image = std::make_shared<ImageHandle>();
  image->path = image_path;
  const Opening opening = open_image(*image, container, start, state);
  if (image->opened == nullptr) {
    return emit_problem(walk, image_path,
                        container == Container::ewf
                            ? "the image cannot be opened: " + opening.container_problem
                            : opening.container_problem);
  }
  walk.image = image;
  if (!say_missing_segments(walk, image_path, opening.missing)) {
    return false;
  }
  open_segments(*image);
  read_until_stopped(*image, walk.access.stop);
  ImageFacts& facts = state.images.emplace_back(ImageFacts{
      .path = image_path,
      .kind = kind_name(container, image->opened),
      .files = container == Container::ewf ? opening.segments : std::max(image->opened->num_img, 1),
      .size = static_cast<std::uint64_t>(image->opened->size)});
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
  return walk_partitions(walk, image_path, carve);
}

}  // namespace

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
