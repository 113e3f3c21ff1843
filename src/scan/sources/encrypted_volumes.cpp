// Encrypted volumes: BitLocker opened through libbde with the keys given
// (--recovery-password, --password, --startup-key) and walked as a volume
// of its own; LUKS and FileVault said as such, never as a volume without a
// file system.
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "scan/sources/byte_fields.h"
#include "scan/sources/image_walk.h"
#include "scan/sources/layer_image.h"
#include "scan/sources/libyal_library.h"
#include "scan/sources/volume_layers.h"

namespace vauldry::scan {
namespace {

// Recognises three kinds of encrypted volume by their first bytes and pairs each check with a walk
// in a table at the end. Only BitLocker is decrypted: libbde is bound at run time, the keys given
// are tried one set at a time, and the unlocked volume becomes a byte source behind an image that
// is walked as one more layer. LUKS and Core Storage volumes, and a BitLocker volume that stays
// closed, end in the same refusal, which says the layer and emits a problem record. The `problem`
// text steers the tries: left empty, it means only that the keys did not fit.
constexpr const char* BDE_LIBRARY = "libbde.so.1";
constexpr int BDE_OPEN_READ = 0x01;

// libbde's calls, bound in its namespace.
struct BdeCalls {
  void* library = nullptr;
  // The signatures are written by hand and the names looked up at run time, so the compiler cannot
  // check them against the library. The callers here count 1 as success for the calls that
  // initialise, open, set keys or give the size.
  int (*initialize)(void** volume, void** error) = nullptr;
  int (*free)(void** volume, void** error) = nullptr;
  int (*open)(void* volume, void* bfio, int flags, void** error) = nullptr;
  int (*close)(void* volume, void** error) = nullptr;
  // 0 means unlocked; 1 means locked and -1 a failed call, so callers compare with 0 and not with
  // 1.
  int (*is_locked)(void* volume, void** error) = nullptr;
  int (*size)(void* volume, std::uint64_t* size, void** error) = nullptr;
  ssize_t (*read_at)(void* volume, void* buffer, std::size_t size, off64_t offset,
                     void** error) = nullptr;
  int (*set_password)(void* volume, const std::uint8_t* text, std::size_t size,
                      void** error) = nullptr;
  int (*set_recovery_password)(void* volume, const std::uint8_t* text, std::size_t size,
                               void** error) = nullptr;
  int (*read_startup_key)(void* volume, const char* file, void** error) = nullptr;
};

bool bind_bde(BdeCalls& calls, std::string& problem) {
  calls.library = load_libyal(BDE_LIBRARY, problem);
  if (calls.library == nullptr) {
    return false;
  }
  void* library = calls.library;
  // The chain stops at the first name not found and leaves the later pointers null, so `calls` may
  // be used only after this function gave true.
  const bool bound = bind_libyal(library, "libbde_volume_initialize", calls.initialize) &&
                     bind_libyal(library, "libbde_volume_free", calls.free) &&
                     bind_libyal(library, "libbde_volume_open_file_io_handle", calls.open) &&
                     bind_libyal(library, "libbde_volume_close", calls.close) &&
                     bind_libyal(library, "libbde_volume_is_locked", calls.is_locked) &&
                     bind_libyal(library, "libbde_volume_get_size", calls.size) &&
                     bind_libyal(library, "libbde_volume_read_buffer_at_offset", calls.read_at) &&
                     bind_libyal(library, "libbde_volume_set_utf8_password", calls.set_password) &&
                     bind_libyal(library, "libbde_volume_set_utf8_recovery_password",
                                 calls.set_recovery_password) &&
                     bind_libyal(library, "libbde_volume_read_startup_key", calls.read_startup_key);
  if (!bound) {
    problem = std::string(BDE_LIBRARY) + " lacks the calls read with";
  }
  return bound;
}

// A BitLocker volume opened: closed and freed with its byte handle when the
// last reader lets go.
struct OpenBde {
  // A copy, not a reference: the volume is still read and closed through these pointers after the
  // function that bound them has returned.
  BdeCalls calls;
  void* volume = nullptr;
  void* bytes = nullptr;
  // Set only once the library's open call succeeded, so that a volume given up halfway is freed
  // without being closed.
  bool open = false;

  OpenBde() = default;
  OpenBde(const OpenBde&) = delete;
  OpenBde& operator=(const OpenBde&) = delete;
  // The order matters: the volume reads through the byte handle, so it is closed and freed before
  // the handle goes.
  ~OpenBde() {
    void* error = nullptr;
    if (open) {
      calls.close(volume, &error);
      libyal_error(calls.library, "libbde", error, "");
    }
    if (volume != nullptr) {
      calls.free(&volume, &error);
      libyal_error(calls.library, "libbde", error, "");
    }
    free_libyal_byte_handle(calls.library, bytes);
  }
};

// Tries the volume with one set of keys: the recovery password and startup
// key when given, and `password` when not empty. Null when they do not
// unlock it (`problem` then says why, when the library could not even
// read it).
std::shared_ptr<OpenBde> unlock_bde(const BdeCalls& calls, const ImageWalk& walk,
                                    const Volume& volume, const std::string& password,
                                    std::string& problem) {
  // Each try starts from a new volume, so no key of a failed try lingers in the next. Every early
  // return below drops this pointer, and the destructor then frees whatever had been made by then.
  auto bde = std::make_shared<OpenBde>();
  bde->calls = calls;
  void* error = nullptr;
  if (calls.initialize(&bde->volume, &error) != 1) {
    problem = libyal_error(calls.library, "libbde", error, "libbde cannot start");
    return nullptr;
  }
  const LayerOptions& keys = walk.state.layers;
  // The keys are set before the open call further down, which is what tries them. A refusal here
  // concerns the form of the recovery password; a well-formed one that belongs to another volume
  // shows only in the lock check at the end.
  if (!keys.recovery_password.empty() &&
      calls.set_recovery_password(
          bde->volume, reinterpret_cast<const std::uint8_t*>(keys.recovery_password.data()),
          keys.recovery_password.size(), &error) != 1) {
    problem = "the recovery password is not one BitLocker takes (48 digits in eight groups): " +
              libyal_error(calls.library, "libbde", error, "refused");
    return nullptr;
  }
  if (!password.empty() &&
      calls.set_password(bde->volume, reinterpret_cast<const std::uint8_t*>(password.data()),
                         password.size(), &error) != 1) {
    // `problem` stays empty here, so the caller goes on to the next password instead of giving the
    // volume up.
    libyal_error(calls.library, "libbde", error, "");
    return nullptr;
  }
  if (!keys.startup_key.empty() &&
      calls.read_startup_key(bde->volume, keys.startup_key.c_str(), &error) != 1) {
    problem = "the startup key " + keys.startup_key +
              " cannot be read: " + libyal_error(calls.library, "libbde", error, "refused");
    return nullptr;
  }
  bde->bytes = libyal_byte_handle(calls.library, volume_bytes(walk, volume));
  if (bde->bytes == nullptr) {
    problem = "out of memory while opening it";
    return nullptr;
  }
  if (calls.open(bde->volume, bde->bytes, BDE_OPEN_READ, &error) != 1) {
    problem = "its metadata cannot be read: " +
              libyal_error(calls.library, "libbde", error, "libbde refuses it");
    return nullptr;
  }
  bde->open = true;
  // Opening can succeed with keys that do not fit, since the metadata is readable without them.
  // Anything but 0 counts as locked, a failed check included, and `problem` stays empty so that
  // other passwords are still tried.
  if (calls.is_locked(bde->volume, &error) != 0) {
    libyal_error(calls.library, "libbde", error, "");
    return nullptr;
  }
  return bde;
}

bool bitlocker_head(std::span<const std::uint8_t> head) {
  // The eight signature bytes lie at 3 to 10, after the jump instruction that starts a boot
  // sector.
  return holds_at(head, 3, "-FVE-FS-");
}

// A volume that cannot be opened: its layer said, and an error record.
bool refuse_volume(ImageWalk& walk, const Volume& volume, const char* kind,
                   const std::string& words) {
  say_layer(walk, {.path = volume.path, .kind = kind, .opened = false, .reason = words});
  // The result of the record's emission is passed on, so a walk can return this call as its own
  // result.
  return emit_problem(walk, volume.path, words, nullptr, std::nullopt, volume.offset);
}

// Goes from cheap to costly: bind the library, check that there is any key, try the keys, ask the
// size, then build the image. Each failure before the image is walked is refused under the
// volume's own path.
bool walk_bitlocker(ImageWalk& walk, const Volume& volume) {
  constexpr const char* KIND = "BitLocker volume";
  BdeCalls calls;
  std::string problem;
  if (!bind_bde(calls, problem)) {
    return refuse_volume(walk, volume, KIND,
                         "BitLocker volume: this build cannot decrypt it (" + problem + ")");
  }
  const LayerOptions& keys = walk.state.layers;
  const bool any_key =
      !keys.recovery_password.empty() || !keys.startup_key.empty() || !keys.passwords.empty();
  if (!any_key) {
    return refuse_volume(walk, volume, KIND, "BitLocker volume: give --recovery-password");
  }
  std::shared_ptr<OpenBde> bde;
  // The recovery password and startup key get one try without a password, so they can unlock the
  // volume even when none is given.
  if (!keys.recovery_password.empty() || !keys.startup_key.empty()) {
    bde = unlock_bde(calls, walk, volume, "", problem);
  }
  // Stops at the first unlock or the first `problem`, such as unreadable metadata, which another
  // password would not cure. With two passwords and no other key, the try above is skipped; if the
  // first does not fit, `problem` is still empty and the second is tried.
  for (std::size_t i = 0; bde == nullptr && problem.empty() && i < keys.passwords.size(); ++i) {
    bde = unlock_bde(calls, walk, volume, keys.passwords[i], problem);
  }
  if (bde == nullptr) {
    return refuse_volume(
        walk, volume, KIND,
        "BitLocker volume: " + (problem.empty()
                                    ? std::string("the recovery password, password or startup key "
                                                  "given does not unlock it")
                                    : problem));
  }
  std::uint64_t size = 0;
  void* error = nullptr;
  // A size of zero is refused like a failed call, as there would be nothing to walk.
  if (calls.size(bde->volume, &size, &error) != 1 || size == 0) {
    return refuse_volume(walk, volume, KIND,
                         "BitLocker volume: its size cannot be read: " +
                             libyal_error(calls.library, "libbde", error, "libbde gives none"));
  }
  // Taken before `bde` is moved into the image below. The move hands over ownership and leaves the
  // object where it is, so the reader's plain pointer stays good while the image keeps the owner.
  const OpenBde* open = bde.get();
  ByteSource bytes{
      .read_at = [open](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
        void* failure = nullptr;
        const ssize_t got =
            open->calls.read_at(open->volume, into.data(), into.size(), offset, &failure);
        if (got < 0) {
          libyal_error(open->calls.library, "libbde", failure, "");
          // The library reports failure through its error object, while readers here expect -1
          // with errno set.
          errno = EIO;
          return -1;
        }
        return got;
      },
      .size = static_cast<std::int64_t>(size)};
  TSK_IMG_INFO* image =
      open_layer_image(std::move(bytes), std::make_shared<std::mutex>(), std::move(bde));
  if (image == nullptr) {
    return refuse_volume(walk, volume, KIND, "BitLocker volume: out of memory while opening it");
  }
  // A volume at "/vol2" has its decrypted content under "/vol2/bitlocker", which keeps it apart
  // from records about the encrypted volume itself.
  const std::string path = volume.path + "/bitlocker";
  say_layer(walk, {.path = path, .kind = KIND, .facts = "decrypted", .opened = true});
  return walk_layer_image(
      walk,
      layer_handle(image, walk.image->path,
                   volume_layer(walk.image->layers, KIND, "bitlocker", volume.offset),
                   walk.access.stop),
      path);
}

bool luks_head(std::span<const std::uint8_t> head) {
  // Six bytes at the very start, the last two not text; LUKS1 and LUKS2 headers both begin with
  // them.
  return holds_at(head, 0, "LUKS\xba\xbe");
}

bool walk_luks(ImageWalk& walk, const Volume& volume) {
  return refuse_volume(walk, volume, "LUKS volume",
                       "LUKS volume: open it (cryptsetup open) and scan the opened device");
}

// A Core Storage physical volume (FileVault 2 before APFS): its header's
// version 1 at 8, block type 0x10 at 10, and "CS" at 88.
bool filevault_head(std::span<const std::uint8_t> head) {
  // The length test comes first, so the fields are read only from a head of at least 512 bytes.
  // Both numbers are little-endian: bytes 8 to 11 must be 01 00 10 00.
  return head.size() >= 512 && holds_at(head, 88, "CS") && le16(head, 8) == 1 &&
         le16(head, 10) == 0x10;
}

bool walk_filevault(ImageWalk& walk, const Volume& volume) {
  return refuse_volume(walk, volume, "FileVault volume",
                       "FileVault volume: this scanner does not decrypt Core Storage; unlock it "
                       "on a Mac and scan the unlocked volume");
}

}  // namespace

const VolumeLayerKind BITLOCKER_VOLUMES{
    .name = "BitLocker volumes", .recognises = bitlocker_head, .walk = walk_bitlocker};
const VolumeLayerKind LUKS_VOLUMES{
    .name = "LUKS volumes", .recognises = luks_head, .walk = walk_luks};
const VolumeLayerKind FILEVAULT_VOLUMES{
    .name = "FileVault volumes", .recognises = filevault_head, .walk = walk_filevault};

}  // namespace vauldry::scan
