// Virtual disks that store only what changed, over a parent they name: a
// qcow2 disk over its backing file, a differencing VHD or VHDX over its
// parent. Each is opened with its libyal library (libqcow, libvhdi) with
// the whole chain of parents, found beside the child by the name it stores
// or named with --parent, and offered to The Sleuth Kit as one image.
#pragma once

#include <tsk/libtsk.h>

#include <string>
#include <vector>

namespace vauldry::scan {

// A chain opened, or why not.
struct LayeredDisk {
  TSK_IMG_INFO* image = nullptr;     // closed by tsk_img_close
  std::string problem{};             // it cannot be read: a parent missing, the library's words
  std::vector<std::string> chain{};  // the files read, child first
  std::string kind{};                // "qcow2", "differencing VHD", ...
};

// What libvhdi makes of the file at `path`: not a VHD or VHDX it opens, a
// differencing disk (whose parent the library's own VHD reader cannot
// find), or another disk.
enum class VhdKind { not_opened, differencing, other };
VhdKind vhd_kind(const std::string& path);

// Opens a qcow2 (or qcow) disk and its backing files.
LayeredDisk open_qcow(const std::string& path, const std::vector<std::string>& parents);

// Opens a VHD or VHDX through libvhdi, with its parents when it is a
// differencing disk.
LayeredDisk open_vhd_chain(const std::string& path, const std::vector<std::string>& parents);

}  // namespace vauldry::scan
