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

// Whether the VHD or VHDX at `path` is a differencing disk (the library's
// own VHD reader cannot find its parent).
bool differencing_vhd(const std::string& path);

// Opens a qcow2 (or qcow) disk and its backing files.
LayeredDisk open_qcow(const std::string& path, const std::vector<std::string>& parents);

// Opens a differencing VHD or VHDX and its parents.
LayeredDisk open_differencing_vhd(const std::string& path, const std::vector<std::string>& parents);

}  // namespace vauldry::scan
