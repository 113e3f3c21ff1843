// APFS containers: every volume of the container walked in turn, each as a
// layer of its own, through The Sleuth Kit's pool.
#include <tsk/libtsk.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scan/sources/byte_fields.h"
#include "scan/sources/file_system_walk.h"
#include "scan/sources/image_carving.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/layer_image.h"
#include "scan/sources/shown_name.h"
#include "scan/sources/volume_layers.h"
#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

constexpr const char* KIND = "APFS volume";

// The container superblock: its magic follows the 32-byte object header.
bool apfs_head(std::span<const std::uint8_t> head) {
  return holds_at(head, 32, "NXSB");
}

// What the volumes of one container read through: the container's bytes
// as an image of their own (`bytes`), and the pool the library opened
// over them. Released, pool first, once the last volume's files are done.
struct OpenContainer {
  TSK_IMG_INFO* bytes = nullptr;
  const TSK_POOL_INFO* pool = nullptr;

  OpenContainer() = default;
  OpenContainer(const OpenContainer&) = delete;
  OpenContainer& operator=(const OpenContainer&) = delete;
  ~OpenContainer() {
    if (pool != nullptr) {
      tsk_pool_close(pool);
    }
    if (bytes != nullptr) {
      tsk_img_close(bytes);
    }
  }
};

// The image being walked whole, in its own offsets, for the pool to read.
// The library's volume images hand reads straight to the image the pool
// was opened over, past its lock: this one takes the image's own (through
// read_image), so that the volumes' files read on any thread while the
// walk goes on. Its reads fail once a stop comes, the walk's with them.
TSK_IMG_INFO* container_bytes(const ImageWalk& walk) {
  ByteSource whole = image_range(walk.image, 0, walk.image->image->size);
  ByteSource bytes{.read_at =
                       [read = std::move(whole.read_at), stop = walk.access.stop](
                           std::int64_t offset, std::span<std::uint8_t> into) {
                         if (stop && stop() != 0) {
                           errno = EIO;
                           return std::int64_t{-1};
                         }
                         return read(offset, into);
                       },
                   .size = whole.size};
  return open_layer_image(std::move(bytes), std::make_shared<std::mutex>(), nullptr);
}

// A volume of the container as it is walked.
struct ContainerVolume {
  const TSK_POOL_VOLUME_INFO* info = nullptr;
  std::string name;  // as its path shows it
  std::string path;
  std::shared_ptr<ImageHandle> image{};
  TSK_FS_INFO* fs = nullptr;  // opened, or null
  std::string refusal{};      // why not: the error record's words
  std::string reason{};       // the same for the layer's line
};

// The volumes' names as paths show them. One without a name, or with the
// name of an earlier one, has its index in the container added after the
// mark the walk gives such names ("%00"), which no shown name holds.
std::vector<std::string> volume_names(const TSK_POOL_INFO& pool) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const TSK_POOL_VOLUME_INFO* vol = pool.vol_list; vol != nullptr; vol = vol->next) {
    std::string name = shown_name(vol->desc != nullptr ? vol->desc : "", false);
    if (name.empty() || taken.count(name) != 0) {
      name += "%00" + std::to_string(vol->index);
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// What the layer's line says of the volume.
std::string volume_facts(const TSK_POOL_VOLUME_INFO& info, const TSK_POOL_INFO& pool,
                         std::uint64_t offset) {
  std::string facts = "volume " + std::to_string(info.index + 1) + " of " +
                      std::to_string(pool.num_vols) + " of the container at byte " +
                      std::to_string(offset);
  if ((info.flags & TSK_POOL_VOLUME_FLAG_CASE_SENSITIVE) != 0) {
    facts += ", case-sensitive";
  }
  if ((info.flags & TSK_POOL_VOLUME_FLAG_ENCRYPTED) != 0) {
    facts += ", encrypted";
  }
  return facts;
}

// Opens a volume's image and file system: an unencrypted one as it is, an
// encrypted one with each password given in turn. Sets `fs`, or the
// refusal.
void open_volume(ContainerVolume& volume, const ImageWalk& walk, const TSK_POOL_INFO& pool,
                 const std::shared_ptr<OpenContainer>& open, std::uint64_t offset) {
  const TSK_POOL_VOLUME_INFO& info = *volume.info;
  const std::string said = "APFS volume " + display_path(volume.name);
  TSK_IMG_INFO* image = pool.get_img_info(&pool, info.block);
  if (image == nullptr) {
    volume.reason = library_error("the library cannot read it");
    volume.refusal = said + ": " + volume.reason;
    return;
  }
  volume.image =
      layer_handle(image, walk.image->path,
                   volume_layer(walk.image->layers, KIND, volume.name, offset), walk.access.stop);
  volume.image->underneath = open;
  // The library's file system reads through its own volume image, which
  // it knows the volume by.
  if ((info.flags & TSK_POOL_VOLUME_FLAG_ENCRYPTED) == 0) {
    volume.fs = tsk_fs_open_img_decrypt(image, 0, TSK_FS_TYPE_APFS, "");
    if (volume.fs == nullptr) {
      volume.reason = library_error("the library cannot read it");
      volume.refusal = said + ": " + volume.reason;
    }
    return;
  }
  const std::vector<std::string>& passwords = walk.state.layers.passwords;
  for (const std::string& password : passwords) {
    volume.fs = tsk_fs_open_img_decrypt(image, 0, TSK_FS_TYPE_APFS, password.c_str());
    tsk_error_reset();
    if (volume.fs != nullptr) {
      return;
    }
  }
  volume.reason = passwords.empty() ? "give its password with --password"
                                    : "none of the passwords given opens it";
  if (info.password_hint != nullptr && *info.password_hint != '\0') {
    volume.reason += " (its password hint: " + display_path(info.password_hint) + ")";
  }
  volume.refusal = said + " is encrypted: " + volume.reason;
}

// The container's volumes walked in its order, each as a layer of its
// own. The library gives each volume the container's free space as its
// own: one carver serves the whole container, gathering the slack of every
// volume's files, and with --carve carves the free space and that slack
// once, after the last volume, at the container's path (`VOLUME/apfs`).
bool walk_volumes(ImageWalk& walk, const std::shared_ptr<OpenContainer>& open,
                  const Volume& container) {
  const TSK_POOL_INFO& pool = *open->pool;
  const std::vector<std::string> names = volume_names(pool);
  Carver carver{.options = walk.carver.options};
  std::shared_ptr<const FileSystemHandle> last;  // a volume walked, read through for carving
  std::size_t i = 0;
  for (const TSK_POOL_VOLUME_INFO* info = pool.vol_list; info != nullptr; info = info->next, ++i) {
    ContainerVolume volume{
        .info = info, .name = names[i], .path = container.path + "/apfs/" + names[i]};
    open_volume(volume, walk, pool, open, container.offset);
    say_layer(walk, {.path = volume.path,
                     .kind = KIND,
                     .facts = volume_facts(*info, pool, container.offset),
                     .opened = volume.fs != nullptr,
                     .reason = volume.reason});
    if (volume.fs == nullptr) {
      if (!emit_problem(walk, volume.path, volume.refusal, nullptr, std::nullopt,
                        container.offset)) {
        return false;
      }
      continue;
    }
    ImageWalk inner{.state = walk.state,
                    .access = walk.access,
                    .emit = walk.emit,
                    .carver = carver,
                    .image = volume.image,
                    .layer = volume.path};
    last = walk_files(inner, volume.fs, volume.path);
    if (last == nullptr) {
      return false;
    }
  }
  if (last == nullptr || !carver.options.enabled) {
    return true;
  }
  const std::string path = container.path + "/apfs";
  ImageWalk inner{.state = walk.state,
                  .access = walk.access,
                  .emit = walk.emit,
                  .carver = carver,
                  .image = last->image,
                  .layer = path};
  return carve_free_space(inner, last->fs, path);
}

// Bytes that start like a container the library cannot open: what lies
// there is looked at as any volume is (a file system whose unused first
// bytes were made to read "NXSB"), else said, and carved with --carve.
bool walk_unopened(ImageWalk& walk, const Volume& volume, const std::string& reason) {
  TSK_FS_INFO* fs =
      tsk_fs_open_img(walk.image->image, static_cast<TSK_OFF_T>(volume.offset), TSK_FS_TYPE_DETECT);
  tsk_error_reset();
  if (fs != nullptr) {
    return TSK_FS_TYPE_ISNTFS(fs->ftype) ? walk_ntfs_volume(walk, fs, volume)
                                         : walk_opened(walk, fs, volume.path);
  }
  const bool carve = walk.carver.options.enabled;
  return emit_problem(walk, volume.path,
                      "an APFS container that cannot be opened" +
                          std::string(carve ? "; carved: " : ": ") + reason,
                      nullptr, std::nullopt, volume.offset) &&
         (!carve || carve_whole(walk, volume.path, volume.offset, volume.end));
}

bool walk_apfs(ImageWalk& walk, const Volume& volume) {
  auto open = std::make_shared<OpenContainer>();
  open->bytes = container_bytes(walk);
  if (open->bytes == nullptr) {
    return walk_unopened(walk, volume, "out of memory while opening it");
  }
  open->pool = tsk_pool_open_img_sing(open->bytes, static_cast<TSK_OFF_T>(volume.offset),
                                      TSK_POOL_TYPE_APFS);
  if (open->pool == nullptr) {
    return walk_unopened(walk, volume, library_error("the library cannot read it"));
  }
  if (open->pool->vol_list == nullptr) {
    return walk_unopened(walk, volume, "it holds no volume");
  }
  return walk_volumes(walk, open, volume);
}

}  // namespace

const VolumeLayerKind APFS_CONTAINERS{
    .name = "APFS containers", .recognises = apfs_head, .walk = walk_apfs};

}  // namespace vauldry::scan
