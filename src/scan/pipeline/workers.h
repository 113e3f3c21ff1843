// The workers: each takes a few tasks of the window at a time, scans them
// and formats their records into their slots; a container's worker writes
// its record and its members' itself, in their place in the output.
#pragma once

#include <span>

#include "scan/pipeline/window.h"
#include "scan/sources/container.h"

namespace vauldry::scan {

// One worker's loop, until the walk is over and every task taken, or the
// scan stops.
void work(Pipeline& pipeline, const ScanOptions& options, const FileAccess& access,
          std::span<const ContainerKind* const> containers);

}  // namespace vauldry::scan
