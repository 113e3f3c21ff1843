// Edits an NTFS image the way Windows would, without mounting it: deletes a
// file (its MFT entry freed and its sequence number raised, the name left
// for the index's slack), adds a named data stream to a folder, or sets a
// file's four standard-information times to one raw value (100 ns since
// 1601).
//
//   ntfs_edit IMAGE mkdir PATH
//   ntfs_edit IMAGE delete PATH
//   ntfs_edit IMAGE folder-stream FOLDER STREAM SOURCE
//   ntfs_edit IMAGE times PATH TICKS
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// The library's headers are C, written against its own configuration: they
// need these declared first, and define min and max as macros.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <ctime>
extern "C" {
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/types.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace {

int fail(const char* what) {
  std::perror(what);
  return 1;
}

// The inode of a path; the root for "/".
ntfs_inode* open_path(ntfs_volume* volume, const std::string& path) {
  if (path == "/") {
    return ntfs_inode_open(volume, FILE_root);
  }
  return ntfs_pathname_to_inode(volume, nullptr, path.c_str());
}

// The folder part and the last name of a path.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {"/", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int make_folder(ntfs_volume* volume, const std::string& path) {
  const auto [folder, name] = split_path(path);
  ntfs_inode* parent = open_path(volume, folder);
  ntfschar* wide = nullptr;
  const int length = ntfs_mbstoucs(name.c_str(), &wide);
  if (parent == nullptr || length < 0) {
    return fail(path.c_str());
  }
  ntfs_inode* made = ntfs_create(parent, 0, wide, static_cast<u8>(length), S_IFDIR);
  std::free(wide);
  if (made == nullptr) {
    return fail("ntfs_create");
  }
  return ntfs_inode_close(made) == 0 && ntfs_inode_close(parent) == 0 ? 0 : fail("close");
}

int delete_file(ntfs_volume* volume, const std::string& path) {
  const auto [folder, name] = split_path(path);
  ntfs_inode* file = open_path(volume, path);
  ntfs_inode* parent = open_path(volume, folder);
  if (file == nullptr || parent == nullptr) {
    return fail(path.c_str());
  }
  ntfschar* wide = nullptr;
  const int length = ntfs_mbstoucs(name.c_str(), &wide);
  if (length < 0) {
    return fail("name");
  }
  // Closes both inodes.
  const int status = ntfs_delete(volume, path.c_str(), file, parent, wide, static_cast<u8>(length));
  std::free(wide);
  return status == 0 ? 0 : fail("ntfs_delete");
}

int add_folder_stream(ntfs_volume* volume, const std::string& folder, const std::string& stream,
                      const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    return fail(source.c_str());
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ntfs_inode* inode = open_path(volume, folder);
  if (inode == nullptr) {
    return fail(folder.c_str());
  }
  ntfschar* wide = nullptr;
  const int length = ntfs_mbstoucs(stream.c_str(), &wide);
  if (length < 0) {
    return fail("stream name");
  }
  const int status =
      ntfs_attr_add(inode, AT_DATA, wide, static_cast<u8>(length),
                    reinterpret_cast<const u8*>(bytes.data()), static_cast<s64>(bytes.size()));
  std::free(wide);
  if (status != 0) {
    return fail("ntfs_attr_add");
  }
  return ntfs_inode_close(inode) == 0 ? 0 : fail("ntfs_inode_close");
}

int set_times(ntfs_volume* volume, const std::string& path, const std::string& ticks) {
  ntfs_inode* inode = open_path(volume, path);
  if (inode == nullptr) {
    return fail(path.c_str());
  }
  const auto time = static_cast<ntfs_time>(cpu_to_sle64(std::stoll(ticks)));
  inode->creation_time = time;
  inode->last_data_change_time = time;
  inode->last_mft_change_time = time;
  inode->last_access_time = time;
  ntfs_inode_mark_dirty(inode);
  return ntfs_inode_close(inode) == 0 ? 0 : fail("ntfs_inode_close");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    std::fprintf(
        stderr,
        "usage: ntfs_edit IMAGE mkdir PATH | delete PATH | folder-stream FOLDER STREAM FILE | "
        "times PATH TICKS\n");
    return 2;
  }
  ntfs_volume* volume = ntfs_mount(args[0].c_str(), NTFS_MNT_NONE);
  if (volume == nullptr) {
    return fail(args[0].c_str());
  }
  int status = 2;
  if (args[1] == "mkdir" && args.size() == 3) {
    status = make_folder(volume, args[2]);
  } else if (args[1] == "delete" && args.size() == 3) {
    status = delete_file(volume, args[2]);
  } else if (args[1] == "folder-stream" && args.size() == 5) {
    status = add_folder_stream(volume, args[2], args[3], args[4]);
  } else if (args[1] == "times" && args.size() == 4) {
    status = set_times(volume, args[2], args[3]);
  }
  if (ntfs_umount(volume, FALSE) != 0 && status == 0) {
    status = fail("ntfs_umount");
  }
  return status;
}
