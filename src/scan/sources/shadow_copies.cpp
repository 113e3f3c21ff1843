// NTFS volume shadow copies: every store of a volume walked through
// libvshadow as a layer of its own after the live volume, in the order the
// library lists them (its first, the oldest, is vss1). A store's file whose
// bytes the live volume or an earlier store gave is counted, not scanned
// again.
#include "scan/sources/shadow_copies.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scan/records/scan_record.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/layer_image.h"
#include "scan/sources/libyal_library.h"
#include "scan/sources/volume_layers.h"

namespace vauldry::scan {
namespace {

constexpr const char* VSHADOW_LIBRARY = "libvshadow.so.1";
constexpr const char* STORE_KIND = "shadow copy store";
constexpr int VSHADOW_OPEN_READ = 0x01;
constexpr std::uint32_t BLOCK_IS_FORWARDER = 0x01;

// Where a volume's shadow copy header lies, and the identifier it starts
// with ({3808876b-c176-4e48-b7ae-04046e6cc752}, as stored): a volume
// without it has no stores, and libvshadow is never asked.
constexpr std::uint64_t VSS_HEADER_AT = 0x1e00;
constexpr std::array<std::uint8_t, 16> VSS_IDENTIFIER{
    0x6b, 0x87, 0x08, 0x38, 0x76, 0xc1, 0x48, 0x4e, 0xb7, 0xae, 0x04, 0x04, 0x6e, 0x6c, 0xc7, 0x52};

// libvshadow's calls, bound in its namespace.
struct VshadowCalls {
  void* library = nullptr;
  int (*initialize)(void** volume, void** error) = nullptr;
  int (*free)(void** volume, void** error) = nullptr;
  int (*open)(void* volume, void* bfio, int flags, void** error) = nullptr;
  int (*close)(void* volume, void** error) = nullptr;
  int (*stores)(void* volume, int* count, void** error) = nullptr;
  int (*store)(void* volume, int index, void** store, void** error) = nullptr;
  int (*store_free)(void** store, void** error) = nullptr;
  int (*in_volume)(void* store, void** error) = nullptr;
  int (*size)(void* store, std::uint64_t* size, void** error) = nullptr;
  int (*created)(void* store, std::uint64_t* filetime, void** error) = nullptr;
  ssize_t (*read_at)(void* store, void* buffer, std::size_t size, off64_t offset,
                     void** error) = nullptr;
  int (*blocks)(void* store, int* count, void** error) = nullptr;
  int (*block)(void* store, int index, void** block, void** error) = nullptr;
  int (*block_free)(void** block, void** error) = nullptr;
  int (*block_values)(void* block, off64_t* original, off64_t* relative, off64_t* offset,
                      std::uint32_t* flags, std::uint32_t* bitmap, void** error) = nullptr;
};

bool bind_vshadow(VshadowCalls& calls, std::string& problem) {
  calls.library = load_libyal(VSHADOW_LIBRARY, problem);
  if (calls.library == nullptr) {
    return false;
  }
  void* library = calls.library;
  const bool bound =
      bind_libyal(library, "libvshadow_volume_initialize", calls.initialize) &&
      bind_libyal(library, "libvshadow_volume_free", calls.free) &&
      bind_libyal(library, "libvshadow_volume_open_file_io_handle", calls.open) &&
      bind_libyal(library, "libvshadow_volume_close", calls.close) &&
      bind_libyal(library, "libvshadow_volume_get_number_of_stores", calls.stores) &&
      bind_libyal(library, "libvshadow_volume_get_store", calls.store) &&
      bind_libyal(library, "libvshadow_store_free", calls.store_free) &&
      bind_libyal(library, "libvshadow_store_has_in_volume_data", calls.in_volume) &&
      bind_libyal(library, "libvshadow_store_get_size", calls.size) &&
      bind_libyal(library, "libvshadow_store_get_creation_time", calls.created) &&
      bind_libyal(library, "libvshadow_store_read_buffer_at_offset", calls.read_at) &&
      bind_libyal(library, "libvshadow_store_get_number_of_blocks", calls.blocks) &&
      bind_libyal(library, "libvshadow_store_get_block_by_index", calls.block) &&
      bind_libyal(library, "libvshadow_block_free", calls.block_free) &&
      bind_libyal(library, "libvshadow_block_get_values", calls.block_values);
  if (!bound) {
    problem = std::string(VSHADOW_LIBRARY) + " lacks the calls read with";
  }
  return bound;
}

// A volume's shadow copies opened, with its stores: closed and freed with
// the byte handle the library reads the volume through when the last
// store's reader lets go. The library is not thread-safe and its stores
// share the volume's handle: every call takes `lock`.
struct OpenShadows {
  VshadowCalls calls;
  void* volume = nullptr;
  void* bytes = nullptr;
  bool open = false;
  std::vector<void*> stores{};  // in the library's order; null where it gave none
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

  OpenShadows() = default;
  OpenShadows(const OpenShadows&) = delete;
  OpenShadows& operator=(const OpenShadows&) = delete;
  ~OpenShadows() {
    void* error = nullptr;
    for (void*& store : stores) {
      if (store != nullptr) {
        calls.store_free(&store, &error);
        libyal_error(calls.library, "libvshadow", error, "");
      }
    }
    if (open) {
      calls.close(volume, &error);
      libyal_error(calls.library, "libvshadow", error, "");
    }
    if (volume != nullptr) {
      calls.free(&volume, &error);
      libyal_error(calls.library, "libvshadow", error, "");
    }
    free_libyal_byte_handle(calls.library, bytes);
  }
};

// Whether the volume starts its shadow copy header where Windows writes it.
bool holds_shadow_header(const ImageWalk& walk, const Volume& volume) {
  if (volume.end - volume.offset < VSS_HEADER_AT + VSS_IDENTIFIER.size()) {
    return false;
  }
  std::array<std::uint8_t, VSS_IDENTIFIER.size()> head{};
  return read_image(*walk.image, static_cast<std::int64_t>(volume.offset + VSS_HEADER_AT), head) ==
             static_cast<std::int64_t>(head.size()) &&
         head == VSS_IDENTIFIER;
}

// The volume's shadow copies, each store taken from the library; null and
// why not (`problem`, empty when the volume turns out to hold none).
std::shared_ptr<OpenShadows> open_shadows(const ImageWalk& walk, const Volume& volume,
                                          std::string& problem) {
  auto shadows = std::make_shared<OpenShadows>();
  if (!bind_vshadow(shadows->calls, problem)) {
    problem = "this build cannot read them (" + problem + ")";
    return nullptr;
  }
  const VshadowCalls& calls = shadows->calls;
  void* error = nullptr;
  if (calls.initialize(&shadows->volume, &error) != 1) {
    problem = libyal_error(calls.library, "libvshadow", error, "libvshadow cannot start");
    return nullptr;
  }
  shadows->bytes = libyal_byte_handle(calls.library, volume_bytes(walk, volume));
  if (shadows->bytes == nullptr) {
    problem = "out of memory while opening them";
    return nullptr;
  }
  if (calls.open(shadows->volume, shadows->bytes, VSHADOW_OPEN_READ, &error) != 1) {
    problem = "their catalog cannot be read: " +
              libyal_error(calls.library, "libvshadow", error, "libvshadow refuses it");
    return nullptr;
  }
  shadows->open = true;
  int count = 0;
  if (calls.stores(shadows->volume, &count, &error) != 1 || count < 0) {
    problem = "their catalog cannot be read: " +
              libyal_error(calls.library, "libvshadow", error, "it gives no count of stores");
    return nullptr;
  }
  shadows->stores.assign(static_cast<std::size_t>(count), nullptr);
  return count > 0 ? shadows : nullptr;
}

// A FILETIME (100 ns since 1601, UTC) to the second, in ISO 8601.
std::string filetime_text(std::uint64_t filetime) {
  constexpr std::uint64_t TICKS = 10000000;
  constexpr std::int64_t FROM_1601 = 11644473600;  // seconds from 1601 to 1970
  return iso_time(
      {.seconds = static_cast<std::int64_t>(filetime / TICKS) - FROM_1601, .digits = 0});
}

// What the library says of one store: its handle (kept in `shadows`), when
// it was made, its size, and whether its data lies in this volume.
struct StoreFacts {
  void* store = nullptr;
  std::optional<std::string> created{};
  std::uint64_t size = 0;
  std::string problem{};  // why it cannot be read, or empty
};

StoreFacts store_facts(OpenShadows& shadows, std::size_t index) {
  const VshadowCalls& calls = shadows.calls;
  const std::lock_guard held(*shadows.lock);
  StoreFacts facts;
  void* error = nullptr;
  void*& store = shadows.stores[index];
  if (store == nullptr &&
      calls.store(shadows.volume, static_cast<int>(index), &store, &error) != 1) {
    store = nullptr;
    facts.problem = "it cannot be opened: " +
                    libyal_error(calls.library, "libvshadow", error, "libvshadow refuses it");
    return facts;
  }
  facts.store = store;
  std::uint64_t filetime = 0;
  if (calls.created(store, &filetime, &error) == 1 && filetime != 0) {
    facts.created = filetime_text(filetime);
  }
  libyal_error(calls.library, "libvshadow", error, "");
  const int in_volume = calls.in_volume(store, &error);
  if (in_volume != 1) {
    facts.problem = in_volume == 0
                        ? "its copied blocks lie on another volume, not in this one"
                        : "it cannot be read: " + libyal_error(calls.library, "libvshadow", error,
                                                               "libvshadow refuses it");
    return facts;
  }
  if (calls.size(store, &facts.size, &error) != 1 || facts.size == 0) {
    facts.problem = "its size cannot be read: " +
                    libyal_error(calls.library, "libvshadow", error, "libvshadow gives none");
    return facts;
  }
  // Its first sector read here, so that a store whose lists of copies are
  // damaged is said in the library's words, not only as a failed read.
  std::array<std::uint8_t, 512> first{};
  if (calls.read_at(store, first.data(), first.size(), 0, &error) < 0) {
    facts.problem = "it cannot be read: " +
                    libyal_error(calls.library, "libvshadow", error, "libvshadow refuses it");
  }
  return facts;
}

// A block of the volume some store holds a copy of (or reads from
// elsewhere), and the last store (by index) that does.
struct CopiedBlock {
  std::uint64_t offset = 0;
  std::size_t last_store = 0;
};

// The blocks the stores hold copies of (and those a store reads from
// elsewhere in the volume), by offset, each once, with the last store that
// holds it; `unlisted` is set to the last store whose list cannot be read.
// A store's view reads a block from the first store at or after it that
// holds it, so it reads from the live volume only the blocks no store from
// it on holds.
std::vector<CopiedBlock> copied_blocks(OpenShadows& shadows, std::optional<std::size_t>& unlisted) {
  const VshadowCalls& calls = shadows.calls;
  std::vector<CopiedBlock> blocks;
  const std::lock_guard held(*shadows.lock);
  for (std::size_t index = 0; index < shadows.stores.size(); ++index) {
    void* store = shadows.stores[index];
    void* error = nullptr;
    int count = 0;
    if (store == nullptr || calls.blocks(store, &count, &error) != 1) {
      libyal_error(calls.library, "libvshadow", error, "");
      unlisted = index;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      void* block = nullptr;
      off64_t original = 0;
      off64_t relative = 0;
      off64_t stored = 0;
      std::uint32_t flags = 0;
      std::uint32_t bitmap = 0;
      if (calls.block(store, i, &block, &error) != 1 ||
          calls.block_values(block, &original, &relative, &stored, &flags, &bitmap, &error) != 1) {
        libyal_error(calls.library, "libvshadow", error, "");
        unlisted = index;
        if (block != nullptr) {
          calls.block_free(&block, &error);
          libyal_error(calls.library, "libvshadow", error, "");
        }
        break;
      }
      calls.block_free(&block, &error);
      libyal_error(calls.library, "libvshadow", error, "");
      const auto aligned = [](off64_t at) {
        return static_cast<std::uint64_t>(std::max<off64_t>(at, 0)) / STORE_BLOCK_BYTES *
               STORE_BLOCK_BYTES;
      };
      blocks.push_back({.offset = aligned(original), .last_store = index});
      if ((flags & BLOCK_IS_FORWARDER) != 0) {
        blocks.push_back({.offset = aligned(relative), .last_store = index});
      }
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const CopiedBlock& a, const CopiedBlock& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.last_store > b.last_store;
  });
  blocks.erase(
      std::unique(blocks.begin(), blocks.end(),
                  [](const CopiedBlock& a, const CopiedBlock& b) { return a.offset == b.offset; }),
      blocks.end());
  return blocks;
}

// A store that cannot be read: its layer said, and an error record.
bool refuse_store(ImageWalk& walk, const Volume& volume, const std::string& path,
                  const StoreFacts& facts, const std::string& why) {
  say_layer(walk, {.path = path,
                   .kind = STORE_KIND,
                   .facts = facts.created ? "created " + *facts.created : "",
                   .opened = false,
                   .reason = why});
  return emit_problem(walk, path, std::string(STORE_KIND) + ": " + why, nullptr, std::nullopt,
                      volume.offset);
}

// Walks store `index` as a layer of its own, its files judged against the
// earlier views' (`digests`, null when they cannot be: a store's copied
// blocks not known). False: a stop.
bool walk_store(ImageWalk& walk, const Volume& volume, const std::shared_ptr<OpenShadows>& shadows,
                std::size_t index, SnapshotDigests* digests) {
  const std::string name = "vss" + std::to_string(index + 1);
  const std::string path = volume.path + "/" + name;
  const StoreFacts facts = store_facts(*shadows, index);
  if (!facts.problem.empty()) {
    return refuse_store(walk, volume, path, facts, facts.problem);
  }
  const OpenShadows* open = shadows.get();
  void* store = facts.store;
  ByteSource bytes{
      .read_at = [open, store](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
        void* failure = nullptr;
        const ssize_t got = open->calls.read_at(store, into.data(), into.size(), offset, &failure);
        if (got < 0) {
          libyal_error(open->calls.library, "libvshadow", failure, "");
          errno = EIO;
          return -1;
        }
        return got;
      },
      .size = static_cast<std::int64_t>(facts.size)};
  TSK_IMG_INFO* image = open_layer_image(std::move(bytes), shadows->lock, shadows);
  if (image == nullptr) {
    return refuse_store(walk, volume, path, facts, "out of memory while opening it");
  }
  const std::shared_ptr<ImageHandle> handle =
      layer_handle(image, walk.image->path,
                   volume_layer(walk.image->layers, STORE_KIND, name, volume.offset, facts.created),
                   walk.access.stop);
  TSK_FS_INFO* fs = tsk_fs_open_img(handle->image, 0, TSK_FS_TYPE_NTFS);
  if (fs == nullptr) {
    const std::string why = library_error("no NTFS file system in it");
    if (stopping(walk.access)) {
      return false;
    }
    return refuse_store(walk, volume, path, facts,
                        "the volume as it was then cannot be read: " + why);
  }
  say_layer(walk, {.path = path,
                   .kind = STORE_KIND,
                   .facts = facts.created ? "created " + *facts.created : "",
                   .opened = true});
  // Walked as the image of its own it is, without looking for a volume
  // system or a layer in it: the store is the NTFS volume as it was.
  Carver carver{.options = walk.carver.options};
  ImageWalk inner{.state = walk.state,
                  .access = walk.access,
                  .emit = walk.emit,
                  .carver = carver,
                  .image = handle,
                  .layer = path,
                  .layer_depth = walk.layer_depth + 1,
                  .snapshot_digests = digests};
  const bool go_on = walk_opened(inner, fs, path);
  if (digests != nullptr) {
    end_view(*digests);
  }
  return go_on;
}

// The offsets of the blocks store `index`'s view does not read from the
// live volume.
std::vector<std::uint64_t> copied_for(const std::vector<CopiedBlock>& blocks, std::size_t index) {
  std::vector<std::uint64_t> copied;
  for (const CopiedBlock& block : blocks) {
    if (block.last_store >= index) {
      copied.push_back(block.offset);
    }
  }
  return copied;
}

// What decides a file's bytes, gathered for one digest. An image's author
// writes a store's files (their resident bytes, their runs): the digest is
// SHA-256's, so none can be made to match a live file's.
struct Digest {
  std::vector<std::uint8_t> bytes;
};

void add(Digest& digest, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    digest.bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void add_bytes(Digest& digest, std::span<const std::uint8_t> bytes) {
  add(digest, bytes.size());
  digest.bytes.insert(digest.bytes.end(), bytes.begin(), bytes.end());
}

// The first 64 bits of the SHA-256 of what was gathered.
std::uint64_t digest_value(const Digest& digest) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(digest.bytes.data(), digest.bytes.size(), hash, &length, EVP_sha256(), nullptr) !=
          1 ||
      length < 8) {
    return 0;  // never matched: see same_in_earlier_view
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8 | hash[i];
  }
  return value;
}

std::uint64_t file_digest(const ImageFile& file, std::uint64_t sequence) {
  Digest digest;
  const std::uint64_t fs_offset = file.origin.fs_offset.value_or(0);
  add(digest, file.origin.inode.value_or(0));
  add(digest, sequence);
  add(digest, static_cast<std::uint64_t>(file.attribute_type));
  add(digest, file.origin.stream.has_value() ? 1 : 0);
  if (file.origin.stream) {
    add_bytes(digest, {reinterpret_cast<const std::uint8_t*>(file.origin.stream->data()),
                       file.origin.stream->size()});
  }
  add(digest, static_cast<std::uint64_t>(file.place));
  add(digest, static_cast<std::uint64_t>(file.size));
  add(digest, static_cast<std::uint64_t>(file.initialized));
  add(digest, file.runs.size());
  for (const DataRun& run : file.runs) {
    add(digest, static_cast<std::uint64_t>(run.file_offset));
    add(digest, static_cast<std::uint64_t>(run.length));
    add(digest, run.zeros ? 1 : 0);
    add(digest, run.zeros ? 0 : static_cast<std::uint64_t>(run.image_offset) - fs_offset);
  }
  add_bytes(digest, file.resident);
  return digest_value(digest);
}

// Whether any of the file's clusters lies in one of the blocks `copied`
// holds.
bool reads_copied_blocks(const std::vector<std::uint64_t>& copied, const ImageFile& file) {
  const std::uint64_t fs_offset = file.origin.fs_offset.value_or(0);
  for (const DataRun& run : file.runs) {
    if (run.zeros) {
      continue;
    }
    const std::uint64_t start = static_cast<std::uint64_t>(run.image_offset) - fs_offset;
    const std::uint64_t end = start + static_cast<std::uint64_t>(run.length);
    const auto first =
        std::lower_bound(copied.begin(), copied.end(),
                         start >= STORE_BLOCK_BYTES ? start - STORE_BLOCK_BYTES + 1 : 0);
    if (first != copied.end() && *first < end) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool same_in_earlier_view(SnapshotDigests& digests, const ImageFile& file, std::uint64_t sequence) {
  if (!file.problem.empty() ||
      (file.place != DataPlace::runs && file.place != DataPlace::resident)) {
    return false;
  }
  if (digests.store && file.place == DataPlace::runs && reads_copied_blocks(digests.copied, file)) {
    return false;  // its bytes are not the live volume's, whatever its metadata says
  }
  const std::uint64_t digest = file_digest(file, sequence);
  if (digest == 0) {
    return false;  // no digest could be taken: the file is its own
  }
  if (digests.store && std::binary_search(digests.seen.begin(), digests.seen.end(), digest)) {
    return true;
  }
  digests.added.push_back(digest);
  return false;
}

void end_view(SnapshotDigests& digests) {
  std::sort(digests.added.begin(), digests.added.end());
  const auto middle = static_cast<std::ptrdiff_t>(digests.seen.size());
  digests.seen.insert(digests.seen.end(), digests.added.begin(), digests.added.end());
  std::inplace_merge(digests.seen.begin(), digests.seen.begin() + middle, digests.seen.end());
  digests.seen.erase(std::unique(digests.seen.begin(), digests.seen.end()), digests.seen.end());
  digests.added.clear();
  digests.added.shrink_to_fit();
}

bool walk_ntfs_volume(ImageWalk& walk, TSK_FS_INFO* opened, const Volume& volume) {
  if (!walk.state.layers.snapshots || !holds_shadow_header(walk, volume)) {
    return walk_opened(walk, opened, volume.path);
  }
  std::string problem;
  const std::shared_ptr<OpenShadows> shadows = open_shadows(walk, volume, problem);
  SnapshotDigests digests;
  SnapshotDigests* const outer = walk.snapshot_digests;
  walk.snapshot_digests = shadows != nullptr ? &digests : outer;
  const bool live = walk_opened(walk, opened, volume.path);
  walk.snapshot_digests = outer;
  if (!live) {
    return false;
  }
  if (shadows == nullptr) {
    if (problem.empty()) {
      return true;  // a shadow copy header, but no stores
    }
    say_layer(walk,
              {.path = volume.path, .kind = "shadow copies", .opened = false, .reason = problem});
    return emit_problem(walk, volume.path, "shadow copies: " + problem, nullptr, std::nullopt,
                        volume.offset);
  }
  end_view(digests);
  digests.store = true;
  for (std::size_t index = 0; index < shadows->stores.size(); ++index) {
    store_facts(*shadows, index);  // every store's handle, for the list of copied blocks
  }
  std::optional<std::size_t> unlisted;
  const std::vector<CopiedBlock> blocks = copied_blocks(*shadows, unlisted);
  for (std::size_t index = 0; index < shadows->stores.size(); ++index) {
    if (stopping(walk.access)) {
      return false;
    }
    // A store's view is compared with the others' only when every list of
    // copies it reads through is known.
    const bool comparable = !unlisted || *unlisted < index;
    if (comparable) {
      digests.copied = copied_for(blocks, index);
    }
    if (!walk_store(walk, volume, shadows, index, comparable ? &digests : nullptr)) {
      return false;
    }
  }
  return true;
}

}  // namespace vauldry::scan
