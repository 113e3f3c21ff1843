// The walk: named paths expanded into scan tasks, directories recursively,
// each directory's entries in byte order of their names, so the order is the
// same on every run. Symbolic links are followed only when asked; FIFOs,
// sockets and devices met in a walk are skipped unopened.
//
// Each directory is opened by its name in its parent, which the walk holds
// open, never by its whole path: depth is limited by memory alone, never by
// PATH_MAX, and no folder on the way can be swapped for a link while the
// walk is inside it. The walk holds at most `max_open_directories` of them
// open; one it let go of is opened again from its child ("..") when the walk
// comes back to it, and only if it is still the same directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/records/image_facts.h"
#include "scan/records/left_out.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

// A task for the workers; `error` set means the walk already failed on it,
// `refusal` that the scan will not read it, and why.
struct WalkTask {
  ScanTask task;
  int error = 0;
  const char* refusal = nullptr;
};

// Why a named path that is the scan's own output folder is not walked.
inline constexpr const char* OWN_OUTPUT_FOLDER = "the extraction folder of this scan";

// Takes the next task in walk order; false stops the walk.
using EmitTask = std::function<bool(WalkTask)>;

// The identities a walk with -L has met: the identities themselves in an
// open-addressed table kept at most 70 % full (16 bytes a slot), nothing
// else per file.
struct IdentitySet {
  std::vector<FileIdentity> slots;  // EMPTY_SLOT where free
  std::size_t count = 0;
  bool holds_empty_marker = false;  // the one identity equal to the marker
};

// Whether `identity` is in the set.
bool holds_identity(const IdentitySet& set, const FileIdentity& identity);

// Adds `identity`; false when it was there already.
bool insert_identity(IdentitySet& set, const FileIdentity& identity);

// What an image file's container is: what its header says (image_start),
// or what the examiner says (--image-type: raw, ewf, vmdk, vhd).
enum class Container { raw, ewf, vmdk, vhd, other, qcow, vhdx };

// How the layers below an image's file systems are opened.
struct LayerOptions {
  std::vector<std::string> parents{};    // --parent: a differencing disk's parent, a backing file
  bool snapshots = true;                 // --no-snapshots: shadow copy stores left unread
  std::vector<std::string> passwords{};  // --password: encrypted volumes (and containers)
  std::string recovery_password{};       // --recovery-password: BitLocker
  std::string startup_key{};             // --startup-key FILE: BitLocker (.BEK)
};

struct WalkState {
  bool follow = false;           // -L: symbolic links in walks are followed
  bool one_file_system = false;  // -x: no directory on another file system than the named one
  std::size_t max_open_directories = 64;  // descriptors the walk itself holds, at most
  std::uint64_t skipped = 0;       // entries not opened: links, FIFOs, sockets, devices, other file
                                   // systems, the extraction folder
  std::uint64_t reopened = 0;      // folders let go of and opened again
  LeftOutCounts image_left_out{};  // names of image walks without a record, by reason
  IdentitySet visited;             // with `follow`: every directory and file met
  // A source's word when it has long work without tasks (carving): what it
  // is doing, for the status line (empty when done), and the bytes it read
  // since it last said. The scan hands over the tasks that have waited a
  // while. False: the scan is stopping. Empty: nobody listens.
  std::function<bool(const std::string& stage, std::uint64_t bytes_read)> progress{};
  std::optional<Container> image_type{};  // --image-type; none: as its header says
  // A line for standard error about how a source reads what it was given
  // (an image read raw because its container header does not hold).
  std::function<void(const std::string& line)> notice{};
  std::vector<FileIdentity> left_out;  // directories walks never enter (the scan's own output)
  bool verify = false;                 // --verify: each image's whole media is hashed first
  std::vector<ImageFacts> images{};    // what image walks learnt of each image
  LayerOptions layers{};
};

// Whether a walk goes on: false once the stop has come. Between entries, so
// the scan also hands over the tasks that have waited a while (`progress`).
bool between_entries(const WalkState& state, const FileAccess& access);

// How often a walk (of a folder or of an image's file system) looks at the
// stop and lets its found tasks go, in directory entries.
inline constexpr std::uint64_t ENTRIES_BETWEEN_LOOKS = 64;

// Walks a folder found in place of the walked file `task` names (swapped
// in after its folder was listed) as the walk would have walked it there:
// its files' tasks to `emit`, in walk order, under the same rules (links,
// -x, the folders left out, the walk's ancestors never entered again), the
// walk holding at most `state.max_open_directories` folders. False when
// `emit` or a stop ended it.
bool walk_swapped_folder(const ScanTask& task, WalkState& state, const FileAccess& access,
                         const EmitTask& emit);

// Expands one named path: a directory is walked, anything else becomes one
// named task. False when `emit` stopped the walk.
bool expand_named_path(const std::string& path, WalkState& state, const FileAccess& access,
                       const EmitTask& emit);

}  // namespace vauldry::scan
