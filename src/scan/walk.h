// The walk: named paths expanded into scan tasks, directories recursively,
// each directory's entries in byte order of their names, so the order is the
// same on every run. Symbolic links are followed only when asked; FIFOs,
// sockets and devices met in a walk are skipped unopened.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "file_reader.h"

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

struct WalkState {
  bool follow = false;                         // -L: symbolic links in walks are followed
  std::uint64_t skipped = 0;                   // entries not opened: links, FIFOs, sockets, devices
  std::set<FileIdentity> visited;              // with `follow`: every directory and file met
  std::vector<FileIdentity> open_directories;  // the directories above the current one
  std::vector<FileIdentity> left_out;  // directories walks never enter (the scan's own output)
};

// Expands one named path: a directory is walked, anything else becomes one
// named task. False when `emit` stopped the walk.
bool expand_named_path(const std::string& path, WalkState& state, const FileAccess& access,
                       const EmitTask& emit);

}  // namespace vauldry::scan
