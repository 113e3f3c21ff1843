// LVM2 physical volumes: the volume group's metadata read through libvslvm
// and every logical volume of the group walked as an image of its own, at
// VOLUME/lvm/VG/LV, in the order the group lists them. A group whose
// physical volumes are spread over partitions is walked once, from the
// first. A group whose physical volumes are not all in the image, a label
// or metadata cut short or altered, and a logical volume whose extents
// leave its physical volume (or hold its label) are said in error
// records; a logical volume is never read from bytes that are not its own.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/sources/byte_fields.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/layer_image.h"
#include "scan/sources/libyal_library.h"
#include "scan/sources/shown_name.h"
#include "scan/sources/volume_layers.h"
#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

constexpr const char* VSLVM_LIBRARY = "libvslvm.so.1";
constexpr int VSLVM_OPEN_READ = 0x01;
constexpr int BFIO_ACCESS_READ = 0x01;
constexpr std::uint64_t SECTOR = 512;
// The label lies in one of the first four sectors.
constexpr std::uint64_t LABEL_SECTORS = 4;
constexpr std::string_view LABEL_SIGNATURE = "LABELONE";
constexpr std::string_view LABEL_TYPE = "LVM2 001";
constexpr std::string_view METADATA_SIGNATURE = "\x20LVM2 x[5A%r0N*>";
constexpr std::size_t UUID_CHARACTERS = 32;
// Metadata text larger than this is not checked (a group's text is a few
// KiB; LVM's own areas are 1 MiB by default).
constexpr std::uint64_t MOST_METADATA_TEXT = std::uint64_t{64} << 20;
// Volumes a group may name: more is not a group LVM made.
constexpr int MOST_VOLUMES = 4096;
// The partitions a group's other physical volumes are looked for in (a
// hostile table of thousands of volumes, each naming another, costs no
// more than this many reads each).
constexpr TSK_PNUM_T MOST_SEARCHED = 128;

// libvslvm's calls, bound in its namespace, and the calls of its libbfio
// that a pool of physical volumes is made with.
struct VslvmCalls {
  void* library = nullptr;
  int (*initialize)(void** handle, void** error) = nullptr;
  int (*free)(void** handle, void** error) = nullptr;
  int (*open)(void* handle, void* bfio, int flags, void** error) = nullptr;
  int (*open_pool)(void* handle, void* pool, void** error) = nullptr;
  int (*close)(void* handle, void** error) = nullptr;
  int (*group)(void* handle, void** group, void** error) = nullptr;
  int (*group_free)(void** group, void** error) = nullptr;
  int (*group_name_size)(void* group, std::size_t* size, void** error) = nullptr;
  int (*group_name)(void* group, char* name, std::size_t size, void** error) = nullptr;
  int (*physical_count)(void* group, int* count, void** error) = nullptr;
  int (*physical)(void* group, int index, void** volume, void** error) = nullptr;
  int (*physical_free)(void** volume, void** error) = nullptr;
  int (*physical_name_size)(void* volume, std::size_t* size, void** error) = nullptr;
  int (*physical_name)(void* volume, char* name, std::size_t size, void** error) = nullptr;
  int (*physical_id_size)(void* volume, std::size_t* size, void** error) = nullptr;
  int (*physical_id)(void* volume, char* id, std::size_t size, void** error) = nullptr;
  int (*logical_count)(void* group, int* count, void** error) = nullptr;
  int (*logical)(void* group, int index, void** volume, void** error) = nullptr;
  int (*logical_free)(void** volume, void** error) = nullptr;
  int (*logical_name_size)(void* volume, std::size_t* size, void** error) = nullptr;
  int (*logical_name)(void* volume, char* name, std::size_t size, void** error) = nullptr;
  int (*logical_size)(void* volume, std::uint64_t* size, void** error) = nullptr;
  ssize_t (*read_at)(void* volume, void* buffer, std::size_t size, off64_t offset,
                     void** error) = nullptr;
  int (*segment_count)(void* volume, int* count, void** error) = nullptr;
  int (*segment)(void* volume, int index, void** segment, void** error) = nullptr;
  int (*segment_free)(void** segment, void** error) = nullptr;
  int (*segment_size)(void* segment, std::uint64_t* size, void** error) = nullptr;
  int (*stripe_count)(void* segment, int* count, void** error) = nullptr;
  int (*stripe)(void* segment, int index, void** stripe, void** error) = nullptr;
  int (*stripe_free)(void** stripe, void** error) = nullptr;
  int (*stripe_name_size)(void* stripe, std::size_t* size, void** error) = nullptr;
  int (*stripe_name)(void* stripe, char* name, std::size_t size, void** error) = nullptr;
  int (*stripe_offset)(void* stripe, off64_t* offset, void** error) = nullptr;
  int (*pool_initialize)(void** pool, int handles, int most_open, void** error) = nullptr;
  int (*pool_append)(void* pool, int* entry, void* handle, int flags, void** error) = nullptr;
  int (*pool_free)(void** pool, void** error) = nullptr;
  const char* (*version)() = nullptr;
  // libvslvm's copy of libbfio has no libbfio_error_free: its errors are
  // libcerror's.
  void (*bfio_error_free)(void** error) = nullptr;
};

bool bind_vslvm(VslvmCalls& calls, std::string& problem) {
  calls.library = load_libyal(VSLVM_LIBRARY, problem);
  if (calls.library == nullptr) {
    return false;
  }
  void* library = calls.library;
  const bool bound =
      bind_libyal(library, "libvslvm_handle_initialize", calls.initialize) &&
      bind_libyal(library, "libvslvm_handle_free", calls.free) &&
      bind_libyal(library, "libvslvm_handle_open_file_io_handle", calls.open) &&
      bind_libyal(library, "libvslvm_handle_open_physical_volume_files_file_io_pool",
                  calls.open_pool) &&
      bind_libyal(library, "libvslvm_handle_close", calls.close) &&
      bind_libyal(library, "libvslvm_handle_get_volume_group", calls.group) &&
      bind_libyal(library, "libvslvm_volume_group_free", calls.group_free) &&
      bind_libyal(library, "libvslvm_volume_group_get_name_size", calls.group_name_size) &&
      bind_libyal(library, "libvslvm_volume_group_get_name", calls.group_name) &&
      bind_libyal(library, "libvslvm_volume_group_get_number_of_physical_volumes",
                  calls.physical_count) &&
      bind_libyal(library, "libvslvm_volume_group_get_physical_volume", calls.physical) &&
      bind_libyal(library, "libvslvm_physical_volume_free", calls.physical_free) &&
      bind_libyal(library, "libvslvm_physical_volume_get_name_size", calls.physical_name_size) &&
      bind_libyal(library, "libvslvm_physical_volume_get_name", calls.physical_name) &&
      bind_libyal(library, "libvslvm_physical_volume_get_identifier_size",
                  calls.physical_id_size) &&
      bind_libyal(library, "libvslvm_physical_volume_get_identifier", calls.physical_id) &&
      bind_libyal(library, "libvslvm_volume_group_get_number_of_logical_volumes",
                  calls.logical_count) &&
      bind_libyal(library, "libvslvm_volume_group_get_logical_volume", calls.logical) &&
      bind_libyal(library, "libvslvm_logical_volume_free", calls.logical_free) &&
      bind_libyal(library, "libvslvm_logical_volume_get_name_size", calls.logical_name_size) &&
      bind_libyal(library, "libvslvm_logical_volume_get_name", calls.logical_name) &&
      bind_libyal(library, "libvslvm_logical_volume_get_size", calls.logical_size) &&
      bind_libyal(library, "libvslvm_logical_volume_read_buffer_at_offset", calls.read_at) &&
      bind_libyal(library, "libvslvm_logical_volume_get_number_of_segments", calls.segment_count) &&
      bind_libyal(library, "libvslvm_logical_volume_get_segment", calls.segment) &&
      bind_libyal(library, "libvslvm_segment_free", calls.segment_free) &&
      bind_libyal(library, "libvslvm_segment_get_size", calls.segment_size) &&
      bind_libyal(library, "libvslvm_segment_get_number_of_stripes", calls.stripe_count) &&
      bind_libyal(library, "libvslvm_segment_get_stripe", calls.stripe) &&
      bind_libyal(library, "libvslvm_stripe_free", calls.stripe_free) &&
      bind_libyal(library, "libvslvm_stripe_get_physical_volume_name_size",
                  calls.stripe_name_size) &&
      bind_libyal(library, "libvslvm_stripe_get_physical_volume_name", calls.stripe_name) &&
      bind_libyal(library, "libvslvm_stripe_get_data_area_offset", calls.stripe_offset) &&
      bind_libyal(library, "libbfio_pool_initialize", calls.pool_initialize) &&
      bind_libyal(library, "libbfio_pool_append_handle", calls.pool_append) &&
      bind_libyal(library, "libbfio_pool_free", calls.pool_free) &&
      bind_libyal(library, "libcerror_error_free", calls.bfio_error_free);
  bind_libyal(library, "libvslvm_get_version", calls.version);
  if (!bound) {
    problem = std::string(VSLVM_LIBRARY) + " lacks the calls read with";
  }
  return bound;
}

// The library's version ("20181227"), or empty.
std::string vslvm_version(const VslvmCalls& calls) {
  const char* version = calls.version != nullptr ? calls.version() : nullptr;
  return version != nullptr ? version : "";
}

// libvslvm up to this version cannot be given a group of more than one
// physical volume: it refuses the pool of them, freeing in the refusal a
// volume its group still holds (a crash when the group is closed).
constexpr std::string_view LAST_SINGLE_VOLUME_VERSION = "20181227";

std::string vslvm_error(const VslvmCalls& calls, void*& error, const std::string& fallback) {
  return libyal_error(calls.library, "libvslvm", error, fallback);
}

// A name or identifier the library gives through a size call and a copy
// call; empty when it gives none.
template <typename SizeCall, typename NameCall>
std::string library_text(const VslvmCalls& calls, void* object, SizeCall size_of,
                         NameCall name_of) {
  std::size_t size = 0;
  void* error = nullptr;
  if (size_of(object, &size, &error) != 1 || size <= 1 || size > 4096) {
    vslvm_error(calls, error, "");
    return {};
  }
  std::string text(size, '\0');
  if (name_of(object, text.data(), size, &error) != 1) {
    vslvm_error(calls, error, "");
    return {};
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

// An identifier without its dashes, as a physical volume's label holds it.
std::string undashed(std::string_view identifier) {
  std::string bare;
  for (const char c : identifier) {
    if (c != '-') {
      bare += c;
    }
  }
  return bare;
}

// An identifier with LVM's dashes (6-4-4-4-4-4-6), as its tools show it.
std::string dashed(std::string_view bare) {
  if (bare.size() != UUID_CHARACTERS) {
    return std::string(bare);
  }
  std::string shown;
  std::size_t at = 0;
  for (const std::size_t width : {6U, 4U, 4U, 4U, 4U, 4U, 6U}) {
    if (at != 0) {
      shown.push_back('-');
    }
    shown.append(bare.substr(at, width));
    at += width;
  }
  return shown;
}

// What a physical volume's label says: its identifier, where its extents
// start, and where its metadata area lies, all from the volume's start.
struct PvLabel {
  std::string uuid;
  bool checksum_holds = false;  // over the label's sector from its offset field on
  bool has_data = false;        // it lists a data area: the extents
  std::uint64_t data_start = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_size = 0;  // 0: no metadata area
};

std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint64_t>(le32(bytes, at)) |
         static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32;
}

// LVM's CRC-32 of its label and metadata: the reflected polynomial, from
// LVM's own starting value, not inverted at the end.
std::uint32_t lvm_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xF597A6CF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return crc;
}

// The sector of the label in the volume's first bytes, if one is there.
std::optional<std::size_t> label_at(std::span<const std::uint8_t> head) {
  for (std::size_t sector = 0; sector < LABEL_SECTORS; ++sector) {
    const std::size_t at = sector * SECTOR;
    if (holds_at(head, at, LABEL_SIGNATURE) && holds_at(head, at + 24, LABEL_TYPE)) {
      return at;
    }
  }
  return std::nullopt;
}

// The label and the physical volume header after it, which lie in the
// label's sector: its identifier, then its data areas and its metadata
// areas, each list ended by a zero entry.
std::optional<PvLabel> read_label(std::span<const std::uint8_t> head) {
  const std::optional<std::size_t> at = label_at(head);
  if (!at || head.size() < *at + SECTOR) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> sector = head.subspan(*at, SECTOR);
  const std::uint32_t header = le32(sector, 20);
  if (header < 32 || header + UUID_CHARACTERS + 8 + 16 > SECTOR) {
    return std::nullopt;
  }
  PvLabel label;
  label.uuid.assign(reinterpret_cast<const char*>(sector.data()) + header, UUID_CHARACTERS);
  label.checksum_holds = lvm_crc(sector.subspan(20)) == le32(sector, 16);
  std::size_t entry = header + UUID_CHARACTERS + 8;
  bool data_area = true;
  for (; entry + 16 <= SECTOR; entry += 16) {
    const std::uint64_t offset = le64(sector, entry);
    const std::uint64_t size = le64(sector, entry + 8);
    if (offset == 0 && size == 0) {
      if (!data_area) {
        break;
      }
      data_area = false;
      continue;
    }
    if (data_area && !label.has_data) {
      label.data_start = offset;
      label.has_data = true;
    } else if (!data_area && label.metadata_size == 0) {
      label.metadata_offset = offset;
      label.metadata_size = size;
    }
  }
  return label;
}

bool lvm_head(std::span<const std::uint8_t> head) {
  return label_at(head).has_value();
}

// Whether the metadata text closes every section it opens: text cut
// short ends inside one.
bool text_closes(std::span<const std::uint8_t> text) {
  int depth = 0;
  bool opened = false;
  bool quoted = false;
  bool comment = false;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    const char c = static_cast<char>(text[i]);
    if (comment) {
      comment = c != '\n';
    } else if (quoted) {
      if (c == '\\') {
        ++i;
      } else {
        quoted = c != '"';
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '#') {
      comment = true;
    } else if (c == '{') {
      ++depth;
      opened = true;
    } else if (c == '}' && --depth < 0) {
      return false;
    }
  }
  return opened && depth == 0 && !quoted;
}

// What a volume's metadata area says when it was never given a group's
// metadata (a volume made and never added to a group).
constexpr std::string_view NO_METADATA =
    "its metadata area holds no metadata: it is in no volume group, and its extents are not read";

// What is wrong with the metadata text the volume's metadata area points
// to, read as LVM reads it (the area's first raw location, which may wrap
// round to the area's start past its header); empty when nothing is.
std::string metadata_problem(const ImageWalk& walk, const Volume& volume, const PvLabel& label) {
  const std::uint64_t size = volume.end - volume.offset;
  if (label.metadata_size < 2 * SECTOR || label.metadata_offset > size ||
      label.metadata_size > size - label.metadata_offset) {
    return "";  // none, or none that lies inside it: the library says
  }
  std::vector<std::uint8_t> header(SECTOR);
  if (read_image(*walk.image, static_cast<std::int64_t>(volume.offset + label.metadata_offset),
                 header) != static_cast<std::int64_t>(SECTOR) ||
      !holds_at(header, 4, METADATA_SIGNATURE)) {
    return "";
  }
  if (lvm_crc(std::span(header).subspan(4)) != le32(header, 0)) {
    return "its metadata area's header does not match its checksum";
  }
  const std::uint64_t text_offset = le64(header, 40);
  const std::uint64_t text_size = le64(header, 48);
  const std::uint64_t room = label.metadata_size - SECTOR;
  if (text_size == 0) {
    return std::string(NO_METADATA);
  }
  if (text_offset < SECTOR || text_offset >= label.metadata_size || text_size > room) {
    return "its metadata area points past itself for the metadata text";
  }
  if (text_size > MOST_METADATA_TEXT) {
    return "";
  }
  std::vector<std::uint8_t> text(static_cast<std::size_t>(text_size));
  const std::uint64_t first = std::min(text_size, label.metadata_size - text_offset);
  const std::uint64_t area = volume.offset + label.metadata_offset;
  const bool read =
      read_image(*walk.image, static_cast<std::int64_t>(area + text_offset),
                 std::span(text).first(static_cast<std::size_t>(first))) ==
          static_cast<std::int64_t>(first) &&
      (first == text_size || read_image(*walk.image, static_cast<std::int64_t>(area + SECTOR),
                                        std::span(text).subspan(static_cast<std::size_t>(first))) ==
                                 static_cast<std::int64_t>(text_size - first));
  if (!read) {
    return "its metadata text cannot be read";
  }
  if (lvm_crc(text) != le32(header, 56)) {
    return "its metadata text does not match its checksum (altered, or written over)";
  }
  if (!text_closes(text)) {
    return "its metadata text is cut short (a section it opens is never closed): what it "
           "lists past the cut is not known";
  }
  return "";
}

// A physical volume found in the image, by its label.
struct FoundPv {
  Volume volume;
  PvLabel label;
};

std::optional<FoundPv> pv_at(const ImageWalk& walk, const Volume& volume) {
  std::vector<std::uint8_t> head(static_cast<std::size_t>(
      std::min<std::uint64_t>(LABEL_SECTORS * SECTOR, volume.end - volume.offset)));
  if (head.empty() || read_image(*walk.image, static_cast<std::int64_t>(volume.offset), head) !=
                          static_cast<std::int64_t>(head.size())) {
    return std::nullopt;
  }
  std::optional<PvLabel> label = read_label(head);
  if (!label) {
    return std::nullopt;
  }
  return FoundPv{.volume = volume, .label = std::move(*label)};
}

// The physical volumes of the image being walked: the one being walked
// first (when no partition holds it: an image whole, unpartitioned
// space), then those at the start of its first MOST_SEARCHED partitions,
// in table order.
std::vector<FoundPv> pvs_in_image(const ImageWalk& walk, const FoundPv& walked) {
  std::vector<FoundPv> found;
  const TSK_VS_INFO* volumes = walk.image->volumes;
  bool listed = false;
  const TSK_PNUM_T searched =
      volumes != nullptr ? std::min<TSK_PNUM_T>(volumes->part_count, MOST_SEARCHED) : 0;
  for (TSK_PNUM_T i = 0; i < searched; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(volumes, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0 ||
        (part->flags & TSK_VS_PART_FLAG_META) != 0) {
      continue;
    }
    const auto offset = static_cast<std::uint64_t>(part->start) * volumes->block_size;
    if (offset == walked.volume.offset) {
      found.push_back(walked);
      listed = true;
      continue;
    }
    const std::uint64_t end =
        std::min(offset + static_cast<std::uint64_t>(part->len) * volumes->block_size,
                 static_cast<std::uint64_t>(std::max<TSK_OFF_T>(walk.image->image->size, 0)));
    if (offset >= end) {
      continue;
    }
    const Volume volume{.offset = offset,
                        .end = end,
                        .path = (walk.layer.empty() ? walk.image->path : walk.layer) + "/vol" +
                                std::to_string(part->addr)};
    if (std::optional<FoundPv> pv = pv_at(walk, volume)) {
      found.push_back(std::move(*pv));
    }
  }
  if (!listed) {
    found.insert(found.begin(), walked);
  }
  return found;
}

// A physical volume the group names: where the image holds it, if it does.
struct GroupPv {
  std::string name;
  std::string uuid;  // without dashes
  const FoundPv* found = nullptr;
};

// One stripe of a segment of a logical volume: the physical volume it
// lies on and where in that volume's extents.
struct Stripe {
  std::string pv;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
};

// The group's handle, its metadata read from the physical volume walked,
// and the pool of its physical volumes; closed and freed when the last of
// its logical volumes' images is closed.
struct OpenGroup {
  VslvmCalls calls;
  void* handle = nullptr;
  void* group = nullptr;
  void* bytes = nullptr;
  void* pool = nullptr;  // frees the handles it holds
  bool open = false;

  OpenGroup() = default;
  OpenGroup(const OpenGroup&) = delete;
  OpenGroup& operator=(const OpenGroup&) = delete;
  ~OpenGroup() {
    void* error = nullptr;
    if (group != nullptr) {
      calls.group_free(&group, &error);
      vslvm_error(calls, error, "");
    }
    if (open) {
      calls.close(handle, &error);
      vslvm_error(calls, error, "");
    }
    if (handle != nullptr) {
      calls.free(&handle, &error);
      vslvm_error(calls, error, "");
    }
    if (pool != nullptr) {
      calls.pool_free(&pool, &error);
      if (error != nullptr) {
        calls.bfio_error_free(&error);
      }
    }
    free_libyal_byte_handle(calls.library, bytes);
  }
};

// A logical volume of an open group: freed before the group (under the
// group's lock: its volumes share the library's handle).
struct OpenLogicalVolume {
  std::shared_ptr<OpenGroup> group;
  std::shared_ptr<std::mutex> lock;
  void* volume = nullptr;

  OpenLogicalVolume() = default;
  OpenLogicalVolume(const OpenLogicalVolume&) = delete;
  OpenLogicalVolume& operator=(const OpenLogicalVolume&) = delete;
  ~OpenLogicalVolume() {
    if (volume != nullptr) {
      const std::lock_guard held(*lock);
      void* error = nullptr;
      group->calls.logical_free(&volume, &error);
      vslvm_error(group->calls, error, "");
    }
  }
};

// The stripes of a logical volume, segment after segment; false and why
// when the library cannot give them.
bool stripes_of(const VslvmCalls& calls, void* volume, std::vector<Stripe>& stripes,
                std::string& problem) {
  int segments = 0;
  void* error = nullptr;
  if (calls.segment_count(volume, &segments, &error) != 1 || segments < 0 ||
      segments > MOST_VOLUMES) {
    problem = "its segments cannot be read: " + vslvm_error(calls, error, "too many");
    return false;
  }
  for (int s = 0; s < segments; ++s) {
    void* segment = nullptr;
    std::uint64_t size = 0;
    int count = 0;
    if (calls.segment(volume, s, &segment, &error) != 1 ||
        calls.segment_size(segment, &size, &error) != 1 ||
        calls.stripe_count(segment, &count, &error) != 1 || count <= 0 || count > MOST_VOLUMES) {
      problem = "its segment " + std::to_string(s + 1) +
                " cannot be read: " + vslvm_error(calls, error, "no stripes");
      if (segment != nullptr) {
        calls.segment_free(&segment, &error);
        vslvm_error(calls, error, "");
      }
      return false;
    }
    bool read = true;
    for (int t = 0; read && t < count; ++t) {
      void* stripe = nullptr;
      off64_t offset = 0;
      read = calls.stripe(segment, t, &stripe, &error) == 1 &&
             calls.stripe_offset(stripe, &offset, &error) == 1 && offset >= 0;
      if (read) {
        stripes.push_back(
            {.pv = library_text(calls, stripe, calls.stripe_name_size, calls.stripe_name),
             .offset = offset,
             .size = size / static_cast<std::uint64_t>(count)});
      } else {
        problem = "a stripe of its segment " + std::to_string(s + 1) +
                  " cannot be read: " + vslvm_error(calls, error, "it lies before its volume");
      }
      if (stripe != nullptr) {
        calls.stripe_free(&stripe, &error);
        vslvm_error(calls, error, "");
      }
    }
    calls.segment_free(&segment, &error);
    vslvm_error(calls, error, "");
    if (!read) {
      return false;
    }
  }
  return true;
}

// Why a logical volume's stripes cannot be read from the physical volumes
// the image holds, or empty: every stripe lies on one of them, inside its
// extents, clear of its label.
std::string stripes_problem(const std::vector<Stripe>& stripes, const std::vector<GroupPv>& pvs) {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < stripes.size(); ++i) {
    const Stripe& stripe = stripes[i];
    const GroupPv* pv = nullptr;
    for (const GroupPv& named : pvs) {
      pv = named.name == stripe.pv ? &named : pv;
    }
    if (pv == nullptr) {
      return "it lies on a physical volume \"" + stripe.pv + "\" its group does not name";
    }
    if (pv->found == nullptr) {
      if (std::find(missing.begin(), missing.end(), pv->name) == missing.end()) {
        missing.push_back(pv->name);
      }
      continue;
    }
    const Volume& on = pv->found->volume;
    const std::uint64_t size = on.end - on.offset;
    const std::uint64_t start =
        pv->found->label.data_start + static_cast<std::uint64_t>(stripe.offset);
    if (start < pv->found->label.data_start || start > size || stripe.size > size - start) {
      return "its extents run past the end of physical volume " + pv->name + " (stripe " +
             std::to_string(i + 1) + ": bytes " + std::to_string(start) + " to " +
             std::to_string(start + stripe.size) + " of " + std::to_string(size) + ")";
    }
    if (start < LABEL_SECTORS * SECTOR) {
      return "its extents hold the label of physical volume " + pv->name;
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) {
      names += (names.empty() ? "" : ", ") + name;
    }
    return "it lies on physical volume" + std::string(missing.size() > 1 ? "s " : " ") + names +
           ", which this image does not hold";
  }
  return "";
}

// A name as a path segment: '/' and '%' escaped, "." and ".." and an
// empty name shown as the group's nth volume.
std::string path_segment(const std::string& name, const std::string& otherwise) {
  if (name.empty() || name == "." || name == "..") {
    return otherwise;
  }
  return shown_name(name, false);
}

// A volume that cannot be read: its layer said with why not, and an error
// record that names it (`subject`: "LVM logical volume vg0/root").
bool refuse(ImageWalk& walk, const std::string& path, const char* kind, const std::string& facts,
            const std::string& subject, const std::string& why, std::uint64_t offset) {
  say_layer(walk, {.path = path, .kind = kind, .facts = facts, .opened = false, .reason = why});
  return emit_problem(walk, path, subject + ": " + why, nullptr, std::nullopt, offset);
}

constexpr const char* PV_KIND = "LVM physical volume";
constexpr const char* LV_KIND = "LVM logical volume";

// The group's physical volumes as its metadata names them, each with where
// the image holds it.
bool group_pvs(const VslvmCalls& calls, void* group, const std::vector<FoundPv>& in_image,
               std::vector<GroupPv>& pvs, std::string& problem) {
  int count = 0;
  void* error = nullptr;
  if (calls.physical_count(group, &count, &error) != 1 || count <= 0 || count > MOST_VOLUMES) {
    problem = "its metadata names no physical volumes it can read: " +
              vslvm_error(calls, error, "none, or too many");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    void* volume = nullptr;
    if (calls.physical(group, i, &volume, &error) != 1) {
      problem = "its physical volume " + std::to_string(i) +
                " cannot be read: " + vslvm_error(calls, error, "refused");
      return false;
    }
    GroupPv pv{
        .name = library_text(calls, volume, calls.physical_name_size, calls.physical_name),
        .uuid = undashed(library_text(calls, volume, calls.physical_id_size, calls.physical_id))};
    calls.physical_free(&volume, &error);
    vslvm_error(calls, error, "");
    for (const FoundPv& found : in_image) {
      if (pv.found == nullptr && !pv.uuid.empty() && found.label.uuid == pv.uuid) {
        pv.found = &found;
      }
    }
    pvs.push_back(std::move(pv));
  }
  return true;
}

// Hands the library the group's physical volumes, in the order its
// metadata names them. One the image does not hold is given as a stand-in
// that holds the walked volume's label and metadata but no extents (the
// library asks each for its label; a read of its extents fails).
std::string open_pool(OpenGroup& open, const ImageWalk& walk, const FoundPv& walked,
                      const std::vector<GroupPv>& pvs) {
  const VslvmCalls& calls = open.calls;
  const std::string version = vslvm_version(calls);
  if (pvs.size() > 1 && version.size() == LAST_SINGLE_VOLUME_VERSION.size() &&
      version <= LAST_SINGLE_VOLUME_VERSION) {
    return "libvslvm " + version +
           " reads only volume groups of one physical volume; this one "
           "names " +
           std::to_string(pvs.size());
  }
  void* error = nullptr;
  if (calls.pool_initialize(&open.pool, 0, 0, &error) != 1) {
    calls.bfio_error_free(&error);
    return "out of memory while opening its group";
  }
  for (const GroupPv& pv : pvs) {
    const Volume& on = pv.found != nullptr ? pv.found->volume : walked.volume;
    const std::uint64_t size = pv.found != nullptr
                                   ? on.end - on.offset
                                   : std::min(walked.label.data_start, on.end - on.offset);
    void* bytes = libyal_byte_handle(calls.library,
                                     image_range(walk.image, static_cast<std::int64_t>(on.offset),
                                                 static_cast<std::int64_t>(size)));
    int entry = 0;
    if (bytes == nullptr ||
        calls.pool_append(open.pool, &entry, bytes, BFIO_ACCESS_READ, &error) != 1) {
      if (error != nullptr) {
        calls.bfio_error_free(&error);
      }
      free_libyal_byte_handle(calls.library, bytes);
      return "out of memory while opening its group";
    }
  }
  if (calls.open_pool(open.handle, open.pool, &error) != 1) {
    return "libvslvm refuses the group's physical volumes: " +
           vslvm_error(calls, error, "no reason given");
  }
  // The group gives its logical volumes the pool it was made with: made
  // again, with this one.
  calls.group_free(&open.group, &error);
  vslvm_error(calls, error, "");
  if (calls.group(open.handle, &open.group, &error) != 1 || open.group == nullptr) {
    return "its group cannot be read again: " + vslvm_error(calls, error, "none found");
  }
  return "";
}

// Opens the group from the walked volume's metadata; null and why not.
std::shared_ptr<OpenGroup> open_group(const VslvmCalls& calls, const ImageWalk& walk,
                                      const Volume& volume, std::string& problem) {
  auto open = std::make_shared<OpenGroup>();
  open->calls = calls;
  void* error = nullptr;
  if (calls.initialize(&open->handle, &error) != 1) {
    problem = vslvm_error(calls, error, "libvslvm cannot start");
    return nullptr;
  }
  open->bytes = libyal_byte_handle(calls.library, volume_bytes(walk, volume));
  if (open->bytes == nullptr) {
    problem = "out of memory while opening it";
    return nullptr;
  }
  if (calls.open(open->handle, open->bytes, VSLVM_OPEN_READ, &error) != 1) {
    problem = "its metadata cannot be read: " + vslvm_error(calls, error, "libvslvm refuses it");
    return nullptr;
  }
  open->open = true;
  if (calls.group(open->handle, &open->group, &error) != 1 || open->group == nullptr) {
    problem = "its metadata holds no volume group: " + vslvm_error(calls, error, "none found");
    return nullptr;
  }
  return open;
}

// One logical volume of the group: its image opened, said and walked, or
// said and an error record when it cannot be read. False: a stop.
// The extents the group's logical volumes walked so far take: on which
// physical volume, from where, how many bytes, and whose.
struct ClaimedExtents {
  std::string pv;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  std::string owner;
};

// Why a logical volume's stripes cannot be its own, or empty: a group's
// volumes never share extents, so one that overlaps an earlier one (a
// hostile group that maps one file system many times over, or a group
// inside its own volumes) is not read.
std::string overlap_problem(const std::vector<Stripe>& stripes,
                            const std::vector<ClaimedExtents>& claimed) {
  for (const Stripe& stripe : stripes) {
    for (const ClaimedExtents& earlier : claimed) {
      const auto start = static_cast<std::uint64_t>(stripe.offset);
      const auto other = static_cast<std::uint64_t>(earlier.offset);
      if (earlier.pv == stripe.pv && start < other + earlier.size && other < start + stripe.size) {
        return "its extents on " + stripe.pv + " overlap those of " + earlier.owner;
      }
    }
  }
  return {};
}

bool walk_logical_volume(ImageWalk& walk, const Volume& volume,
                         const std::shared_ptr<OpenGroup>& open,
                         const std::shared_ptr<std::mutex>& lock, const std::string& group_name,
                         const std::string& pool_problem, const std::vector<GroupPv>& pvs,
                         int index, std::vector<ClaimedExtents>& claimed) {
  const VslvmCalls& calls = open->calls;
  auto lv = std::make_shared<OpenLogicalVolume>();
  lv->group = open;
  lv->lock = lock;
  void* error = nullptr;
  const std::string fallback = "lv" + std::to_string(index + 1);
  const std::string group_path = volume.path + "/lvm/" + path_segment(group_name, "vg");
  if (calls.logical(open->group, index, &lv->volume, &error) != 1 || lv->volume == nullptr) {
    const std::string path = group_path + "/" + fallback;
    return refuse(walk, path, LV_KIND, "",
                  "LVM logical volume " + std::to_string(index + 1) + " of group " + group_name,
                  "libvslvm cannot read it: " + vslvm_error(calls, error, "refused"),
                  volume.offset);
  }
  const std::string name =
      library_text(calls, lv->volume, calls.logical_name_size, calls.logical_name);
  const std::string shown = group_name + "/" + (name.empty() ? fallback : name);
  const std::string path = group_path + "/" + path_segment(name, fallback);
  std::vector<Stripe> stripes;
  std::string problem;
  if (stripes_of(calls, lv->volume, stripes, problem)) {
    problem = stripes_problem(stripes, pvs);
  }
  if (problem.empty()) {
    problem = overlap_problem(stripes, claimed);
  }
  if (problem.empty() && claimed.size() + stripes.size() > static_cast<std::size_t>(MOST_VOLUMES)) {
    problem = "its group's volumes have more stripes than " + std::to_string(MOST_VOLUMES);
  }
  if (problem.empty()) {
    for (const Stripe& stripe : stripes) {
      claimed.push_back(
          {.pv = stripe.pv, .offset = stripe.offset, .size = stripe.size, .owner = shown});
    }
  }
  if (problem.empty() && !pool_problem.empty()) {
    problem = pool_problem;
  }
  std::uint64_t size = 0;
  if (problem.empty() && (calls.logical_size(lv->volume, &size, &error) != 1 || size == 0 ||
                          size > (std::uint64_t{1} << 62))) {
    problem = "its size cannot be read: " + vslvm_error(calls, error, "it is empty");
  }
  const std::string facts = size > 0 ? std::to_string(size) + " bytes" : "";
  if (!problem.empty()) {
    return refuse(walk, path, LV_KIND, facts, "LVM logical volume " + shown + " is not read",
                  problem, volume.offset);
  }
  const OpenLogicalVolume* reader = lv.get();
  ByteSource bytes{
      .read_at = [reader](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
        const VslvmCalls& bound = reader->group->calls;
        void* failure = nullptr;
        const ssize_t got =
            bound.read_at(reader->volume, into.data(), into.size(), offset, &failure);
        if (got < 0) {
          vslvm_error(bound, failure, "");
          errno = EIO;
          return -1;
        }
        return got;
      },
      .size = static_cast<std::int64_t>(size)};
  TSK_IMG_INFO* image = open_layer_image(std::move(bytes), lock, std::move(lv));
  if (image == nullptr) {
    return refuse(walk, path, LV_KIND, facts, "LVM logical volume " + shown,
                  "out of memory while opening it", volume.offset);
  }
  say_layer(walk, {.path = path, .kind = LV_KIND, .facts = facts, .opened = true});
  return walk_layer_image(
      walk,
      layer_handle(image, walk.image->path,
                   volume_layer(walk.image->layers, LV_KIND, shown, volume.offset),
                   walk.access.stop),
      path);
}

bool walk_lvm(ImageWalk& walk, const Volume& volume) {
  const std::string pv_path = volume.path + "/lvm";
  const std::optional<FoundPv> walked = pv_at(walk, volume);
  if (!walked) {
    return refuse(walk, pv_path, PV_KIND, "", "LVM physical volume", "its label cannot be read",
                  volume.offset);
  }
  const std::string uuid = dashed(walked->label.uuid);
  const std::string facts = "UUID " + uuid;
  if (!walked->label.has_data) {
    // (libvslvm, refusing such a volume, frees what its group holds.)
    return refuse(walk, pv_path, PV_KIND, facts, "LVM physical volume " + uuid,
                  "its label lists no data area: it holds no extents to read", volume.offset);
  }
  VslvmCalls calls;
  std::string problem;
  if (!bind_vslvm(calls, problem)) {
    return refuse(walk, pv_path, PV_KIND, facts, "LVM physical volume " + uuid,
                  "this build cannot read it (" + problem + ")", volume.offset);
  }
  if (!walked->label.checksum_holds &&
      !emit_problem(walk, pv_path,
                    "LVM physical volume " + uuid +
                        ": its label does not match its checksum (altered, or written over)",
                    nullptr, std::nullopt, volume.offset)) {
    return false;
  }
  const std::string altered = metadata_problem(walk, volume, walked->label);
  if (altered == NO_METADATA) {
    return refuse(walk, pv_path, PV_KIND, facts, "LVM physical volume " + uuid, altered,
                  volume.offset);
  }
  if (!altered.empty()) {
    if (!emit_problem(walk, pv_path, "LVM physical volume " + uuid + ": " + altered, nullptr,
                      std::nullopt, volume.offset)) {
      return false;
    }
  }
  const std::shared_ptr<OpenGroup> open = open_group(calls, walk, volume, problem);
  if (open == nullptr) {
    return refuse(walk, pv_path, PV_KIND, facts, "LVM physical volume " + uuid, problem,
                  volume.offset);
  }
  const std::string group_name =
      library_text(calls, open->group, calls.group_name_size, calls.group_name);
  const std::string group_path = volume.path + "/lvm/" + path_segment(group_name, "vg");
  // Its other physical volumes are looked for in the image's partitions
  // only when it names more than this one.
  int named = 0;
  void* count_error = nullptr;
  calls.physical_count(open->group, &named, &count_error);
  vslvm_error(calls, count_error, "");
  const std::vector<FoundPv> in_image =
      named > 1 ? pvs_in_image(walk, *walked) : std::vector<FoundPv>{*walked};
  std::vector<GroupPv> pvs;
  if (!group_pvs(calls, open->group, in_image, pvs, problem)) {
    return refuse(walk, group_path, PV_KIND, facts, "LVM volume group " + group_name, problem,
                  volume.offset);
  }
  // The group is walked once, from the first of its physical volumes that
  // the image holds; the others say where.
  const GroupPv* first = nullptr;
  const GroupPv* self = nullptr;
  for (const GroupPv& pv : pvs) {
    first = first == nullptr && pv.found != nullptr ? &pv : first;
    self = self == nullptr && pv.uuid == walked->label.uuid ? &pv : self;
  }
  if (self == nullptr) {
    return refuse(walk, group_path, PV_KIND, facts, "LVM volume group " + group_name,
                  "its metadata does not name this physical volume (UUID " + uuid +
                      "): its logical volumes are not read",
                  volume.offset);
  }
  if (first->found->volume.offset != volume.offset) {
    say_layer(walk, {.path = pv_path,
                     .kind = PV_KIND,
                     .facts = facts + ", " + self->name + " of volume group " + group_name +
                              ", whose logical volumes are walked from " +
                              display_path(first->found->volume.path),
                     .opened = true});
    return true;
  }
  for (const GroupPv& pv : pvs) {
    if (pv.found == nullptr &&
        !emit_problem(walk, group_path,
                      "LVM volume group " + group_name + ": physical volume " + pv.name +
                          " (UUID " + dashed(pv.uuid) +
                          ") is not in this image: the logical volumes on it are not read",
                      nullptr, std::nullopt, volume.offset)) {
      return false;
    }
  }
  std::string absent;
  for (const GroupPv& pv : pvs) {
    if (pv.found == nullptr) {
      absent += ", " + pv.name + " not in this image";
    }
  }
  const std::string pool_problem = open_pool(*open, walk, *walked, pvs);
  int count = 0;
  void* error = nullptr;
  if (calls.logical_count(open->group, &count, &error) != 1 || count < 0 || count > MOST_VOLUMES) {
    return refuse(walk, group_path, PV_KIND, facts, "LVM volume group " + group_name,
                  "its logical volumes cannot be listed: " + vslvm_error(calls, error, "too many"),
                  volume.offset);
  }
  say_layer(walk, {.path = pv_path,
                   .kind = PV_KIND,
                   .facts = facts + ", " + self->name + " of volume group " + group_name + absent +
                            ", " + std::to_string(count) + " logical volumes",
                   .opened = true});
  const auto lock = std::make_shared<std::mutex>();
  std::vector<ClaimedExtents> claimed;
  for (int i = 0; i < count; ++i) {
    if (!walk_logical_volume(walk, volume, open, lock, group_name, pool_problem, pvs, i, claimed)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const VolumeLayerKind LVM_VOLUMES{.name = "LVM2 volumes", .recognises = lvm_head, .walk = walk_lvm};

}  // namespace vauldry::scan
