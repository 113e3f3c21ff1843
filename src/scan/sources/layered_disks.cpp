/*
 * Opens a qcow2 or VHD disk together with the parents it depends on and offers the whole as one
 * Sleuth Kit image. Both formats run through open_chain, which binds the library's calls, opens
 * the disk, finds and opens parent after parent, then links them and wraps the top disk's reads in
 * a ByteSource. The opened files belong to an OpenChain that the image keeps alive, so a failure
 * part way closes what was opened, and closing the image closes the rest. Failures come back as
 * words in LayeredDisk::problem, with the image left null.
 */
#include "scan/sources/layered_disks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "scan/sources/layer_image.h"
#include "scan/sources/libyal_library.h"
#include "scan/sources/qcow_zero_clusters.h"

namespace vauldry::scan {
namespace {

// A chain is followed through this many parents at most: a chain that
// loops, or a hostile one, ends here.
constexpr std::size_t MOST_PARENTS = 32;

// libqcow's and libvhdi's calls for a disk file have the same shapes: the
// library's name, and the word its parent takes in its calls' names.
struct DiskLibrary {
  const char* soname;
  const char* prefix;       // "libqcow"
  // Goes into the names of the parent calls: with "backing", bind_disk_calls looks up
  // libqcow_file_get_utf8_backing_filename and the same name with _size after it.
  const char* parent_word;  // "backing" or "parent"
  const char* kind;
};

constexpr DiskLibrary QCOW{"libqcow.so.1", "libqcow", "backing", "qcow2"};
constexpr DiskLibrary VHDI{"libvhdi.so.1", "libvhdi", "parent", "VHD"};

// The calls, bound in the library's namespace.
struct DiskCalls {
  void* library = nullptr;
  // Points at QCOW or VHDI, which last for the whole run, so copies of this struct may share it.
  const DiskLibrary* names = nullptr;
  // The calls that return int are taken to have succeeded only when they return 1; any other value
  // is handled as a failure, with an error object that may need freeing.
  int (*initialize)(void** file, void** error) = nullptr;
  int (*free)(void** file, void** error) = nullptr;
  int (*open)(void* file, const char* name, int flags, void** error) = nullptr;
  int (*close)(void* file, void** error) = nullptr;
  int (*set_parent)(void* file, void* parent, void** error) = nullptr;
  int (*media_size)(void* file, std::uint64_t* size, void** error) = nullptr;
  ssize_t (*read_at)(void* file, void* buffer, std::size_t size, off64_t offset,
                     void** error) = nullptr;
  // The size counts the closing NUL, so 1 means an empty name.
  int (*parent_name_size)(void* file, std::size_t* size, void** error) = nullptr;
  int (*parent_name)(void* file, std::uint8_t* name, std::size_t size, void** error) = nullptr;
  int (*disk_type)(void* file, std::uint32_t* type, void** error) = nullptr;  // libvhdi only
};

constexpr int OPEN_READ = 0x01;  // both libraries' LIBxxx_OPEN_READ
constexpr std::uint32_t VHD_DIFFERENCING = 4;

// Loads the library and looks up its calls by names built from the prefix. On false, `problem`
// says whether the library could not be loaded or lacks a call.
bool bind_disk_calls(const DiskLibrary& names, DiskCalls& calls, std::string& problem) {
  calls.library = load_libyal(names.soname, problem);
  calls.names = &names;
  if (calls.library == nullptr) {
    return false;
  }
  const std::string prefix = std::string(names.prefix) + "_file_";
  const std::string parent = prefix + "get_utf8_" + names.parent_word + "_filename";
  const bool bound =
      bind_libyal(calls.library, (prefix + "initialize").c_str(), calls.initialize) &&
      bind_libyal(calls.library, (prefix + "free").c_str(), calls.free) &&
      bind_libyal(calls.library, (prefix + "open").c_str(), calls.open) &&
      bind_libyal(calls.library, (prefix + "close").c_str(), calls.close) &&
      bind_libyal(calls.library, (prefix + "set_parent_file").c_str(), calls.set_parent) &&
      bind_libyal(calls.library, (prefix + "get_media_size").c_str(), calls.media_size) &&
      bind_libyal(calls.library, (prefix + "read_buffer_at_offset").c_str(), calls.read_at) &&
      bind_libyal(calls.library, (parent + "_size").c_str(), calls.parent_name_size) &&
      bind_libyal(calls.library, parent.c_str(), calls.parent_name);
  // Left out of `bound` because only libvhdi has it: for libqcow the pointer stays null, and
  // callers must test it before use.
  bind_libyal(calls.library, (prefix + "get_disk_type").c_str(), calls.disk_type);
  if (!bound) {
    problem = std::string(names.soname) + " lacks the calls read with";
  }
  return bound;
}

// The files of a chain, opened, each child's parent set: freed child first
// when the image closes.
struct OpenChain {
  // Must be bound before a file is added, since the destructor calls through it. When binding
  // fails the list is still empty, and no null pointer is called.
  DiskCalls calls;
  // Runs parallel to LayeredDisk::chain: index i is the same file in both, and index i + 1 is its
  // parent.
  std::vector<void*> files;  // child first
  ZeroRanges zeros;          // what reads as zeros over the library's bytes (qcow2)

  OpenChain() = default;
  OpenChain(const OpenChain&) = delete;
  OpenChain& operator=(const OpenChain&) = delete;
  // Goes from the child to the root, so a file is closed and freed before the parent it was given.
  // The results of libyal_error are dropped: it is called to free the error and set it back to
  // null for the next call.
  ~OpenChain() {
    for (void*& file : files) {
      void* error = nullptr;
      calls.close(file, &error);
      libyal_error(calls.library, calls.names->prefix, error, "");
      calls.free(&file, &error);
      libyal_error(calls.library, calls.names->prefix, error, "");
    }
  }
};

// Opens one file of a chain; null and why not.
void* open_disk_file(const DiskCalls& calls, const std::string& path, std::string& problem) {
  void* file = nullptr;
  void* error = nullptr;
  if (calls.initialize(&file, &error) != 1) {
    problem = libyal_error(calls.library, calls.names->prefix, error, "the library cannot start");
    return nullptr;
  }
  if (calls.open(file, path.c_str(), OPEN_READ, &error) != 1) {
    // The words are taken before the file is freed, because the free call uses the same error
    // variable. The file was initialised but never opened, so it is freed without a close.
    problem = libyal_error(calls.library, calls.names->prefix, error, "it cannot be opened");
    calls.free(&file, &error);
    libyal_error(calls.library, calls.names->prefix, error, "");
    return nullptr;
  }
  return file;
}

// The name the file stores for its parent, or empty.
std::string stored_parent(const DiskCalls& calls, void* file) {
  std::size_t size = 0;
  void* error = nullptr;
  // A size of 0 or 1 leaves no room for a name beside its NUL, and the upper bound keeps a damaged
  // file from asking for a huge buffer. All these cases read as "no parent named".
  if (calls.parent_name_size(file, &size, &error) != 1 || size <= 1 || size > 65536) {
    libyal_error(calls.library, calls.names->prefix, error, "");
    return {};
  }
  std::string name(size, '\0');
  if (calls.parent_name(file, reinterpret_cast<std::uint8_t*>(name.data()), size, &error) != 1) {
    libyal_error(calls.library, calls.names->prefix, error, "");
    return {};
  }
  // Cuts the NUL that the size counted: for "base.qcow2" the library gives 11 and the string ends
  // up 10 long.
  name.resize(name.find('\0'));
  return name;
}

// Whether the file at `path` starts with `signature`.
bool starts_with(const std::string& path, std::string_view signature) {
  std::ifstream in(path, std::ios::binary);
  std::string head(signature.size(), '\0');
  // A file that cannot be opened, or is shorter than the signature, fails the read and gives
  // false.
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == signature;
}

// Uses stat, so a symbolic link to a regular file counts, while a folder or a device does not.
bool regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Splits at both separators, since a disk made on Windows stores its parent with backslashes:
// "C:\vm\base.vhd" gives "base.vhd". A name that ends in a separator gives an empty string.
std::string base_name(const std::string& name) {
  const std::size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// Keeps the trailing slash, so a name can be appended directly: "/ev/child.vhd" gives "/ev/".
// Without a slash, rfind's npos plus 1 wraps to 0 and the result is empty, which leaves the name
// relative to the working directory.
std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

// Where the parent `stored` (as the child at `child` names it) is: a
// --parent of that name, the path as stored (absolute, or from the
// child's folder), the name beside the child, or the next --parent not yet
// used. Empty when none is there.
std::string find_parent(const std::string& child, const std::string& stored,
                        const std::vector<std::string>& parents, std::vector<bool>& used) {
  const std::string base = base_name(stored);
  for (std::size_t i = 0; i < parents.size(); ++i) {
    // Names are compared without their folders, as the parent has usually moved since the child
    // was made. `used` is kept per position across the whole chain, so each --parent serves one
    // child at most.
    if (!used[i] && base_name(parents[i]) == base) {
      used[i] = true;
      return parents[i];
    }
  }
  // A backslash marks a Windows path, which means nothing as a path here; such a name is tried by
  // its last part alone.
  const bool windows_path = stored.find('\\') != std::string::npos;
  if (!windows_path && !stored.empty()) {
    const std::string as_stored = stored.starts_with('/') ? stored : folder_of(child) + stored;
    if (regular_file(as_stored)) {
      return as_stored;
    }
  }
  if (!base.empty() && base != "." && base != ".." && regular_file(folder_of(child) + base)) {
    return folder_of(child) + base;
  }
  // The last resort takes the --parent files in the order given, whatever their names, so a
  // renamed parent can still be matched to its child.
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!used[i]) {
      used[i] = true;
      return parents[i];
    }
  }
  return {};
}

// Builds the chain in three steps: open files from the child to the root, set the parents from the
// root back, then read the size and wrap the top file. Each early return drops `chain`, whose
// destructor closes the files opened so far.
LayeredDisk open_chain(const DiskLibrary& names, const std::string& path,
                       const std::vector<std::string>& parents, const std::string& kind) {
  LayeredDisk disk{.kind = kind};
  auto chain = std::make_shared<OpenChain>();
  if (!bind_disk_calls(names, chain->calls, disk.problem)) {
    disk.problem =
        std::string("a ") + kind + " image, which this build cannot read: " + disk.problem;
    return disk;
  }
  const DiskCalls& calls = chain->calls;
  std::vector<bool> used(parents.size(), false);
  std::string at = path;
  while (true) {
    std::string problem;
    void* file = open_disk_file(calls, at, problem);
    // Applies to parents only, as `at` differs from `path` after the first round. Comparing
    // addresses tells the formats apart, because `names` refers to one of the two constants.
    if (file == nullptr && at != path && &names == &QCOW && !starts_with(at, "QFI\xfb")) {
      // A raw backing file (an overlay over evidence): libqcow reads no
      // byte of a disk whose backing file it cannot open as its own kind.
      disk.problem = "a qcow2 disk over a backing file that is not qcow2 (" + at +
                     "), which libqcow cannot read: convert it to raw first (qemu-img convert -O "
                     "raw IMAGE IMAGE.raw)";
      return disk;
    }
    if (file == nullptr) {
      disk.problem = (at == path ? std::string("the image cannot be opened: ")
                                 : "its parent " + at + " cannot be opened: ") +
                     problem;
      return disk;
    }
    chain->files.push_back(file);
    disk.chain.push_back(at);
    const std::string stored = stored_parent(calls, file);
    bool has_parent = !stored.empty();
    // For VHD files the disk type decides and overrides the stored name: a disk of another type is
    // a root even if it names a parent. A differencing disk whose name cannot be read still goes
    // on, and find_parent may then give it the next unused --parent.
    if (calls.disk_type != nullptr) {
      std::uint32_t type = 0;
      void* error = nullptr;
      has_parent = calls.disk_type(file, &type, &error) == 1 && type == VHD_DIFFERENCING;
      libyal_error(calls.library, names.prefix, error, "");
    }
    if (!has_parent) {
      break;
    }
    // The count includes the disk itself, so 33 files, the disk and 32 parents, are still accepted
    // if the last one needs no parent. A loop of files found beside each other is not otherwise
    // noticed and ends here.
    if (chain->files.size() > MOST_PARENTS) {
      disk.problem = "its chain of parents is longer than " + std::to_string(MOST_PARENTS) +
                     " disks (or loops): not read";
      return disk;
    }
    const std::string parent = find_parent(at, stored, parents, used);
    if (parent.empty()) {
      disk.problem = std::string("a ") + kind + " whose " +
                     (names.parent_word == std::string("backing") ? "backing file" : "parent") +
                     " \"" + stored + "\" is not beside it: give it with --parent FILE";
      return disk;
    }
    at = parent;
  }
  // Each child reads what it lacks from its parent: set from the root up.
  for (std::size_t i = chain->files.size() - 1; i > 0; --i) {
    void* error = nullptr;
    if (calls.set_parent(chain->files[i - 1], chain->files[i], &error) != 1) {
      disk.problem = "the parent " + disk.chain[i] + " does not fit " + disk.chain[i - 1] + ": " +
                     libyal_error(calls.library, names.prefix, error, "the library refuses it");
      return disk;
    }
  }
  std::uint64_t size = 0;
  void* error = nullptr;
  // The upper bound of 2^62 keeps the size positive when it is cast to the signed size of
  // ByteSource.
  if (calls.media_size(chain->files.front(), &size, &error) != 1 || size == 0 ||
      size > (std::uint64_t{1} << 62)) {
    disk.problem = "its size cannot be read: " +
                   libyal_error(calls.library, names.prefix, error, "the library gives none");
    return disk;
  }
  if (&names == &QCOW) {
    // Worked out once from the paths of the files opened, before any read, so that a problem found
    // there refuses the disk instead of surfacing halfway through.
    chain->zeros = qcow_zero_ranges(disk.chain);
    if (!chain->zeros.problem.empty()) {
      disk.problem = chain->zeros.problem;
      return disk;
    }
  }
  void* top = chain->files.front();
  // The reader holds plain pointers into the chain; they stay valid because the chain itself is
  // handed to open_layer_image as `keep` below.
  const OpenChain* open = chain.get();
  ByteSource bytes{
      .read_at = [open, top](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
        void* failure = nullptr;
        const DiskCalls& calls = open->calls;
        const ssize_t got = calls.read_at(top, into.data(), into.size(), offset, &failure);
        if (got < 0) {
          // Frees the library's error, whose words have no way out through a read; the caller sees
          // only -1 and EIO.
          libyal_error(calls.library, calls.names->prefix, failure, "");
          errno = EIO;
          return -1;
        }
        // Zeros are laid over just the bytes delivered, as a read may come back shorter than
        // asked.
        fill_zero_ranges(open->zeros, static_cast<std::uint64_t>(offset),
                         into.first(static_cast<std::size_t>(got)));
        return got;
      },
      .size = static_cast<std::int64_t>(size)};
  // The mutex is new because no other image shares this library handle.
  disk.image = open_layer_image(std::move(bytes), std::make_shared<std::mutex>(), std::move(chain));
  if (disk.image == nullptr) {
    disk.problem = "out of memory while opening the image";
  }
  return disk;
}

}  // namespace

// Opens the file alone, without looking for its parent, and closes it again before returning.
VhdKind vhd_kind(const std::string& path) {
  DiskCalls calls;
  std::string problem;
  // The disk type call is optional when binding, so its absence is checked here: without it
  // nothing can be said about the file.
  if (!bind_disk_calls(VHDI, calls, problem) || calls.disk_type == nullptr) {
    return VhdKind::not_opened;
  }
  void* file = open_disk_file(calls, path, problem);
  if (file == nullptr) {
    return VhdKind::not_opened;
  }
  std::uint32_t type = 0;
  void* error = nullptr;
  const VhdKind differencing = calls.disk_type(file, &type, &error) == 1 && type == VHD_DIFFERENCING
                                   ? VhdKind::differencing
                                   : VhdKind::other;
  libyal_error(calls.library, VHDI.prefix, error, "");
  calls.close(file, &error);
  libyal_error(calls.library, VHDI.prefix, error, "");
  calls.free(&file, &error);
  libyal_error(calls.library, VHDI.prefix, error, "");
  return differencing;
}

LayeredDisk open_qcow(const std::string& path, const std::vector<std::string>& parents) {
  return open_chain(QCOW, path, parents, "qcow2");
}

LayeredDisk open_vhd_chain(const std::string& path, const std::vector<std::string>& parents) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  // A file shorter than eight bytes leaves the rest of the buffer zero and so does not match. The
  // result only shapes the wording of `kind`; libvhdi is used either way.
  const bool vhdx = std::string_view(signature, sizeof signature) == "vhdxfile";
  const bool differencing = vhd_kind(path) == VhdKind::differencing;
  return open_chain(VHDI, path, parents,
                    std::string(differencing ? "differencing " : "") + (vhdx ? "VHDX" : "VHD"));
}

}  // namespace vauldry::scan
