#include "scan/sources/ole_streams.h"

#define LIBOLECF_HAVE_BFIO
#include <libbfio.h>
#include <libolecf.h>

#include <dlfcn.h>
#include <algorithm>
#include <array>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/sources/byte_fields.h"
#include "scan/sources/file_times.h"
#include "scan/sources/member_reading.h"
#include "scan/sources/wtf8.h"

namespace vauldry::scan {
namespace {

constexpr std::string_view SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr const char* CONTAINER = "OLE compound file";
constexpr const char* NATIVE_CONTAINER = "OLE1 native data";
constexpr std::string_view NATIVE_STREAM = "\x01Ole10Native";

// The library builds the directory's tree at open by recursion, once for
// every entry the tree reaches, in time that grows with the square of
// their number: a hostile directory of a long chain of siblings takes it
// minutes, then past its stack. Real documents reach a few thousand.
constexpr std::uint64_t MOST_ENTRIES_REACHED = 20000;

// How much of an OLE1 native stream its header may take: a label and two
// paths, each a name of the computer that made it.
constexpr std::size_t NATIVE_HEADER_MOST = 16 * 1024;

// The calls made into libolecf, and into the libbfio it reads through.
// The library is loaded for itself, its own symbols bound ahead of all
// others: libyal's libraries (libewf among them) each export their own
// copies of the same helper libraries (libcdata, libcerror), of other
// versions, and libolecf bound to libewf's fails to read a directory of
// more than one sector.
#define OLECF_CALLS(X)                                                                \
  X(libbfio_handle_initialize)                                                        \
  X(libbfio_handle_free)                                                              \
  X(libbfio_error_free)                                                               \
  X(libolecf_file_initialize)                                                         \
  X(libolecf_file_open_file_io_handle)                                                \
  X(libolecf_file_close)                                                              \
  X(libolecf_file_free)                                                               \
  X(libolecf_file_get_root_item)                                                      \
  X(libolecf_error_free)                                                              \
  X(libolecf_error_backtrace_sprint)                                                  \
  X(libolecf_item_free) X(libolecf_item_get_type) X(libolecf_item_get_utf8_name_size) \
      X(libolecf_item_get_utf8_name) X(libolecf_item_get_size)                        \
          X(libolecf_item_get_modification_time) X(libolecf_item_get_creation_time)   \
              X(libolecf_item_get_number_of_sub_items) X(libolecf_item_get_sub_item)  \
                  X(libolecf_stream_read_buffer_at_offset)

struct Olecf {
  void* library = nullptr;
#define OLECF_MEMBER(name) decltype(&::name) name = nullptr;
  OLECF_CALLS(OLECF_MEMBER)
#undef OLECF_MEMBER
};

constexpr const char* OLECF_LIBRARY = "libolecf.so.1";

// Loads the library in a link-map namespace of its own, where its symbols
// are its own and no one else's (libyal's libraries, libewf among them,
// each export their own copies of the helper libraries they share, of
// other versions, and whichever is loaded first serves every one: libolecf
// bound to libewf's copies cannot read a directory of more than one
// sector, and libewf bound to libolecf's cannot read an E01).
std::shared_ptr<const Olecf> load_olecf_once(std::string& problem) {
  void* library = dlmopen(LM_ID_NEWLM, OLECF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* words = dlerror();
    problem = words != nullptr ? words : OLECF_LIBRARY;
    return nullptr;
  }
  auto olecf = std::make_shared<Olecf>(Olecf{.library = library});
  bool found = true;
#define OLECF_BIND(name)                                                    \
  olecf->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  found = found && olecf->name != nullptr;
  OLECF_CALLS(OLECF_BIND)
#undef OLECF_BIND
  if (!found) {
    problem = std::string(OLECF_LIBRARY) + " lacks the calls read with";
    return nullptr;
  }
  return olecf;
}

// The library's calls; or none, and why. It is loaded once, the first time
// a compound file is met, and stays for the run: a process has few
// namespaces to give (glibc: 16).
std::shared_ptr<const Olecf> load_olecf(std::string& problem) {
  struct Loaded {
    std::shared_ptr<const Olecf> olecf;
    std::string problem;
  };
  static const Loaded loaded = [] {
    Loaded once;
    once.olecf = load_olecf_once(once.problem);
    return once;
  }();
  problem = loaded.problem;
  return loaded.olecf;
}

// The container's bytes as the library reads them: from where it stands,
// through the container's positioned reader. A failed read's errno is kept
// for the record, since the library says only that it could not read.
struct CompoundInput {
  const TaskFile* file = nullptr;
  std::int64_t at = 0;
  int error = 0;
};

CompoundInput* input_of(intptr_t* io_handle) {
  return reinterpret_cast<CompoundInput*>(io_handle);
}

int free_input(intptr_t** io_handle, libbfio_error_t**) {
  delete input_of(*io_handle);
  *io_handle = nullptr;
  return 1;
}

int clone_input(intptr_t** destination, intptr_t* source, libbfio_error_t**) {
  *destination = reinterpret_cast<intptr_t*>(new CompoundInput(*input_of(source)));
  return 1;
}

int open_input(intptr_t* io_handle, int, libbfio_error_t**) {
  input_of(io_handle)->at = 0;
  return 1;
}

int close_input(intptr_t*, libbfio_error_t**) {
  return 0;
}

ssize_t read_input(intptr_t* io_handle, uint8_t* buffer, size_t size, libbfio_error_t**) {
  CompoundInput& input = *input_of(io_handle);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got =
        input.file->read_at(input.at, std::span<std::uint8_t>(buffer + done, size - done));
    if (got < 0) {
      input.error = errno;
      return -1;
    }
    if (got == 0) {
      break;
    }
    input.at += got;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

off64_t seek_input(intptr_t* io_handle, off64_t offset, int whence, libbfio_error_t**) {
  CompoundInput& input = *input_of(io_handle);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? input.at
                                                 : input.file->size;
  if (offset > 0 && base > INT64_MAX - offset) {
    return -1;
  }
  const std::int64_t to = base + offset;
  if (to < 0) {
    return -1;
  }
  input.at = to;
  return to;
}

int input_exists(intptr_t*, libbfio_error_t**) {
  return 1;
}

int input_is_open(intptr_t*, libbfio_error_t**) {
  return 1;
}

int input_size(intptr_t* io_handle, size64_t* size, libbfio_error_t**) {
  *size = static_cast<size64_t>(input_of(io_handle)->file->size);
  return 1;
}

// The library's words for an error, and the error freed: its innermost
// cause ("directory entry tree node already set"), without the function
// that met it.
std::string library_words(const Olecf& olecf, libolecf_error_t*& error, const char* otherwise) {
  if (error == nullptr) {
    return otherwise;
  }
  std::array<char, 4096> text{};
  olecf.libolecf_error_backtrace_sprint(error, text.data(), text.size());
  olecf.libolecf_error_free(&error);
  std::string_view words(text.data());
  words = words.substr(0, words.find('\n'));
  if (const std::size_t colon = words.find(": "); colon != std::string_view::npos) {
    words.remove_prefix(colon + 2);
  }
  while (!words.empty() && (words.back() == '.' || words.back() == ' ' || words.back() == '\r')) {
    words.remove_suffix(1);
  }
  return words.empty() ? std::string(otherwise) : std::string(words);
}

// What frees the library's handles, through its own calls.
struct HandleFree {
  const Olecf* olecf = nullptr;
  void operator()(libbfio_handle_t* handle) const {
    libbfio_error_t* error = nullptr;
    olecf->libbfio_handle_free(&handle, &error);
    olecf->libbfio_error_free(&error);
  }
};

struct CompoundClose {
  const Olecf* olecf = nullptr;
  void operator()(libolecf_file_t* file) const {
    libolecf_error_t* error = nullptr;
    olecf->libolecf_file_close(file, &error);  // fails harmlessly when it never opened
    olecf->libolecf_error_free(&error);
    olecf->libolecf_file_free(&file, &error);
    olecf->libolecf_error_free(&error);
  }
};

struct ItemFree {
  const Olecf* olecf = nullptr;
  void operator()(libolecf_item_t* item) const {
    libolecf_error_t* error = nullptr;
    olecf->libolecf_item_free(&item, &error);
    olecf->libolecf_error_free(&error);
  }
};

using ItemHandle = std::unique_ptr<libolecf_item_t, ItemFree>;

// The open compound file: the library's reader over its own input. Shared
// by the streams read through it, which close it with the last of them.
struct OpenCompound {
  std::shared_ptr<const Olecf> olecf;  // closed last
  CompoundInput* input = nullptr;      // the handle's own
  std::unique_ptr<libbfio_handle_t, HandleFree> handle{};
  std::unique_ptr<libolecf_file_t, CompoundClose> file{};
};

// Opens the container; none, and why, when the library cannot.
std::shared_ptr<OpenCompound> open_compound(const TaskFile& file, std::string& problem) {
  auto open = std::make_shared<OpenCompound>();
  open->olecf = load_olecf(problem);
  if (!open->olecf) {
    return nullptr;
  }
  const Olecf& olecf = *open->olecf;
  open->handle = {nullptr, HandleFree{&olecf}};
  open->file = {nullptr, CompoundClose{&olecf}};
  auto* input = new CompoundInput{.file = &file};
  libbfio_handle_t* handle = nullptr;
  libbfio_error_t* bfio_error = nullptr;
  if (olecf.libbfio_handle_initialize(&handle, reinterpret_cast<intptr_t*>(input), free_input,
                                      clone_input, open_input, close_input, read_input, nullptr,
                                      seek_input, input_exists, input_is_open, input_size,
                                      LIBBFIO_FLAG_IO_HANDLE_MANAGED, &bfio_error) != 1) {
    delete input;
    olecf.libbfio_error_free(&bfio_error);
    problem = "out of memory";
    return nullptr;
  }
  open->input = input;
  open->handle.reset(handle);
  libolecf_file_t* compound = nullptr;
  libolecf_error_t* error = nullptr;
  if (olecf.libolecf_file_initialize(&compound, &error) != 1) {
    olecf.libolecf_error_free(&error);
    problem = "out of memory";
    return nullptr;
  }
  open->file.reset(compound);
  if (olecf.libolecf_file_open_file_io_handle(compound, handle, LIBOLECF_OPEN_READ, &error) != 1) {
    problem = input->error != 0 ? read_failure_text(file, input->error)
                                : "damaged: " + library_words(olecf, error, "unreadable");
    olecf.libolecf_error_free(&error);
    return nullptr;
  }
  return open;
}

// A stream, read through the open compound file.
struct OleStream {
  std::shared_ptr<OpenCompound> open;
  ItemHandle item{};
  const ContainerContext* context = nullptr;
  const TaskFile* container = nullptr;
  std::int64_t size = 0;
};

// Reads the stream at `offset` until `into` is full or the stream ends.
// Gives the bytes read, or -1 with errno set and `problem` saying why.
std::int64_t read_stream(OleStream& stream, std::int64_t offset, std::span<std::uint8_t> into,
                         std::string& problem) {
  if (stopping(stream.context->access)) {
    errno = ECANCELED;
    return -1;
  }
  const Olecf& olecf = *stream.open->olecf;
  std::size_t done = 0;
  while (done < into.size()) {
    libolecf_error_t* error = nullptr;
    stream.open->input->error = 0;
    const ssize_t got = olecf.libolecf_stream_read_buffer_at_offset(
        stream.item.get(), into.data() + done, into.size() - done,
        offset + static_cast<std::int64_t>(done), &error);
    if (got < 0) {
      const int cause = stream.open->input->error;
      const std::string words = library_words(olecf, error, "unreadable");
      if (cause == ECANCELED || stopping(stream.context->access)) {
        errno = ECANCELED;
        return -1;
      }
      problem = cause != 0 ? read_failure_text(*stream.container, cause) : "damaged: " + words;
      errno = cause != 0 ? cause : EIO;
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

// A member: a whole stream, or the file embedded in one (a range of it).
struct OleMember {
  std::shared_ptr<OleStream> stream;
  std::int64_t from = 0;
  std::int64_t size = 0;
  FileTimes times{};
  LayerChain layers{};
  std::string problem{};
  std::optional<MemberLeftOut> left_out{};
};

std::int64_t read_member(OleMember& member, std::int64_t offset, std::span<std::uint8_t> into) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (offset >= member.size) {
    return 0;
  }
  const auto count =
      static_cast<std::size_t>(std::min<std::int64_t>(member.size - offset, std::ssize(into)));
  const std::int64_t got =
      read_stream(*member.stream, member.from + offset, into.first(count), member.problem);
  if (got < 0 && errno != ECANCELED) {
    member.left_out = MemberLeftOut::damaged;
  }
  return got;
}

const OleMember& member_of(const ScanTask& task) {
  return *static_cast<const OleMember*>(task.item.get());
}

void open_member(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  // The source's item is the container's while it expands it; reads keep
  // why they failed in it.
  auto& member = const_cast<OleMember&>(member_of(task));
  use(member_file(
      member.size, member.times,
      [&member](std::int64_t offset, std::span<std::uint8_t> into) {
        return read_member(member, offset, into);
      },
      member.problem, member.left_out));
}

LayerChain member_layers(const ScanTask& task) {
  return member_of(task).layers;
}

// --- Before the library: what the directory's tree reaches ---------------

constexpr std::uint32_t LAST_SECTOR = 0xFFFFFFF9;  // higher numbers mark ends and free sectors

struct SectorReads {
  const TaskFile& file;
  unsigned shift = 9;
  std::vector<std::uint8_t> held{};
  std::uint32_t held_sector = 0xFFFFFFFF;
};

// Sector `sector`'s bytes, read once while it is the last one asked for;
// none when it cannot be read whole.
const std::vector<std::uint8_t>* sector_bytes(SectorReads& reads, std::uint32_t sector) {
  if (sector == reads.held_sector) {
    return &reads.held;
  }
  reads.held.assign(std::size_t{1} << reads.shift, 0);
  reads.held_sector = 0xFFFFFFFF;
  const auto at = static_cast<std::int64_t>((std::uint64_t{sector} + 1) << reads.shift);
  if (at >= reads.file.size || reads.file.read_at(at, reads.held) != std::ssize(reads.held)) {
    return nullptr;
  }
  reads.held_sector = sector;
  return &reads.held;
}

// What the directory's tree reaches from the root: how many entries,
// counted up to `most` + 1 (each once: links back are the library's to
// refuse), and the first stream whose chain of sectors, in the FAT, loops,
// leaves the file or ends before the stream does (the library would read
// such a stream from the sectors the chain names, giving bytes that are not
// the stream's). Whatever cannot be read is left for the library to say.
struct DirectoryCheck {
  std::uint64_t reached = 0;
  // The streams whose chains are broken, by name (UTF-8) and size, and how.
  std::map<std::pair<std::string, std::uint64_t>, std::string> broken_chains{};
};

// An entry's name in the directory, from UTF-16 to UTF-8 as the library
// gives it.
std::string entry_name(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::u16string name;
  const std::size_t length = std::min<std::size_t>(le16(bytes, at + 64), 64);
  for (std::size_t i = 0; i + 1 < length && le16(bytes, at + i) != 0; i += 2) {
    name += static_cast<char16_t>(le16(bytes, at + i));
  }
  return wtf8_of(name);
}

// Why the chain from `start` cannot hold `needed` sectors, or empty.
std::string chain_fault(SectorReads& fat, const std::vector<std::uint32_t>& fat_sectors,
                        std::uint32_t start, std::uint64_t needed, std::uint64_t file_sectors) {
  const std::uint64_t per_sector = (std::uint64_t{1} << fat.shift) / 4;
  std::vector<std::uint32_t> chain;
  chain.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(needed, file_sectors)));
  std::uint32_t sector = start;
  while (chain.size() < needed) {
    if (sector > LAST_SECTOR) {
      return "ends before the stream does";
    }
    if (sector >= file_sectors) {
      return "leaves the file";
    }
    chain.push_back(sector);
    const std::uint64_t index = sector / per_sector;
    const std::vector<std::uint8_t>* bytes =
        index < fat_sectors.size() ? sector_bytes(fat, fat_sectors[index]) : nullptr;
    if (bytes == nullptr) {
      return "leaves the file";
    }
    sector = le32(*bytes, 4 * (sector % per_sector));
  }
  std::sort(chain.begin(), chain.end());
  return std::adjacent_find(chain.begin(), chain.end()) != chain.end() ? "loops" : "";
}

DirectoryCheck check_directory(const TaskFile& file, std::uint64_t most) {
  DirectoryCheck check;
  std::array<std::uint8_t, 512> header{};
  if (file.read_at(0, header) != std::ssize(header) || !holds_at(header, 0, SIGNATURE)) {
    return check;
  }
  const unsigned shift = le16(header, 30);
  if (shift != 9 && shift != 12) {
    return check;
  }
  const std::uint64_t sector_size = std::uint64_t{1} << shift;
  const std::uint64_t file_sectors = static_cast<std::uint64_t>(file.size) >> shift;
  const std::uint64_t per_sector = sector_size / 4;

  // The FAT's sectors: the header's first 109, then the DIFAT's.
  const std::uint64_t fat_count = std::min<std::uint64_t>(le32(header, 44), file_sectors);
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) {
    fat_sectors.push_back(le32(header, 76 + 4 * i));
  }
  SectorReads difat{.file = file, .shift = shift};
  std::uint32_t next = le32(header, 68);
  for (std::uint64_t steps = 0; fat_sectors.size() < fat_count && next <= LAST_SECTOR &&
                                steps < std::min<std::uint64_t>(le32(header, 72), file_sectors);
       ++steps) {
    const std::vector<std::uint8_t>* bytes = sector_bytes(difat, next);
    if (bytes == nullptr) {
      break;
    }
    for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(le32(*bytes, 4 * i));
    }
    next = le32(*bytes, sector_size - 4);
  }

  // The directory's chain of sectors.
  SectorReads fat{.file = file, .shift = shift};
  std::vector<std::uint32_t> chain;
  for (std::uint32_t sector = le32(header, 48);
       sector <= LAST_SECTOR && chain.size() < file_sectors;) {
    chain.push_back(sector);
    const std::uint64_t index = sector / per_sector;
    const std::vector<std::uint8_t>* bytes =
        index < fat_sectors.size() ? sector_bytes(fat, fat_sectors[index]) : nullptr;
    if (bytes == nullptr) {
      break;
    }
    sector = le32(*bytes, 4 * (sector % per_sector));
  }

  // The tree, walked from the root's child through every link.
  const std::uint64_t per_entry_sector = sector_size / 128;
  const std::uint64_t entries = chain.size() * per_entry_sector;
  std::vector<bool> seen(entries, false);
  std::vector<std::uint32_t> waiting{0};
  SectorReads directory{.file = file, .shift = shift};
  std::uint64_t& reached = check.reached;
  // Streams of at least the cutoff lie in sectors of the FAT; their chains
  // together name no more sectors than the file has, unless they overlap.
  const std::uint64_t cutoff = le32(header, 56);
  std::uint64_t chained = 0;
  while (!waiting.empty() && reached <= most) {
    const std::uint32_t entry = waiting.back();
    waiting.pop_back();
    if (entry >= entries || seen[entry]) {
      continue;
    }
    seen[entry] = true;
    const std::vector<std::uint8_t>* bytes =
        sector_bytes(directory, chain[entry / per_entry_sector]);
    if (bytes == nullptr) {
      continue;
    }
    const std::size_t at = (entry % per_entry_sector) * 128;
    if (entry == 0) {
      waiting.push_back(le32(*bytes, at + 76));  // the root: only its child
      continue;
    }
    ++reached;
    for (const std::size_t link : {std::size_t{68}, std::size_t{72}, std::size_t{76}}) {
      waiting.push_back(le32(*bytes, at + link));
    }
    // A stream longer than the file is said by the walk; the others' chains
    // are followed here.
    const std::uint64_t size = le32(*bytes, at + 120);
    const std::uint64_t needed = (size + (sector_size - 1)) >> shift;
    if ((*bytes)[at + 66] == 2 && size >= cutoff && size > 0 && needed <= file_sectors) {
      chained += needed;
      const std::string fault =
          chained > file_sectors
              ? std::string("overlaps the other streams'")
              : chain_fault(fat, fat_sectors, le32(*bytes, at + 116), needed, file_sectors);
      if (!fault.empty()) {
        check.broken_chains[{entry_name(*bytes, at), size}] = "its chain of sectors " + fault;
      }
    }
  }
  return check;
}

// --- The walk ------------------------------------------------------------

std::optional<std::string> item_name(const Olecf& olecf, libolecf_item_t* item) {
  std::size_t size = 0;
  libolecf_error_t* error = nullptr;
  if (olecf.libolecf_item_get_utf8_name_size(item, &size, &error) != 1 || size == 0 ||
      size > 4096) {
    olecf.libolecf_error_free(&error);
    return std::nullopt;
  }
  std::string name(size, '\0');
  if (olecf.libolecf_item_get_utf8_name(item, reinterpret_cast<std::uint8_t*>(name.data()), size,
                                        &error) != 1) {
    olecf.libolecf_error_free(&error);
    return std::nullopt;
  }
  name.resize(std::strlen(name.c_str()));
  return name;
}

std::optional<FileTime> item_time(const Olecf& olecf,
                                  decltype(&libolecf_item_get_modification_time) get,
                                  libolecf_item_t* item) {
  std::uint64_t ticks = 0;
  libolecf_error_t* error = nullptr;
  if (get(item, &ticks, &error) != 1) {
    olecf.libolecf_error_free(&error);
    return std::nullopt;
  }
  std::array<std::uint8_t, 8> field{};
  for (std::size_t i = 0; i < field.size(); ++i) {
    field[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
  }
  return ntfs_time(field);
}

// Where the embedded file of OLE1 native data lies, its label and its
// size; or why it cannot be had. The total size in front is not relied on
// (writers disagree about it); every other length is checked against what
// the stream holds.
struct NativeData {
  std::string label{};
  std::int64_t from = 0;
  std::int64_t size = 0;
};

std::string parse_native(std::span<const std::uint8_t> head, std::int64_t stream_size,
                         NativeData& native) {
  const bool whole = std::ssize(head) >= stream_size;
  const std::string cut =
      whole ? "cut short" : "a header longer than " + std::to_string(head.size()) + " bytes";
  std::size_t at = 6;  // the total size and the flags
  const auto text = [&](std::string* into) {
    if (at > head.size()) {
      return false;
    }
    const auto end = std::find(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), 0);
    if (end == head.end()) {
      return false;
    }
    const auto length = static_cast<std::size_t>(end - head.begin()) - at;
    if (into != nullptr) {
      into->assign(reinterpret_cast<const char*>(head.data()) + at, length);
    }
    at += length + 1;
    return true;
  };
  if (!text(&native.label) || !text(nullptr)) {  // the label, the source path
    return cut;
  }
  at += 4;
  if (at + 4 > head.size()) {
    return cut;
  }
  const std::uint32_t temporary = le32(head, at);
  at += 4;
  if (temporary > head.size() - at) {
    return whole
               ? "a temporary path of " + std::to_string(temporary) + " bytes past the stream's end"
               : cut;
  }
  at += temporary;
  if (at + 4 > head.size()) {
    return cut;
  }
  const std::uint32_t size = le32(head, at);
  at += 4;
  if (size > stream_size - static_cast<std::int64_t>(at)) {
    return "embedded data of " + std::to_string(size) + " bytes past the stream's end";
  }
  native.from = static_cast<std::int64_t>(at);
  native.size = size;
  return {};
}

struct Walk {
  const std::string& container_path;
  const TaskFile& file;
  const LayerChain& container_layers;
  const ContainerContext& context;
  const YieldTask& yield;
  std::shared_ptr<OpenCompound> open;
  MemberNames names{};
  std::uint64_t place = 0;  // members so far, those refused among them
  // Streams whose chains of sectors are broken, by name and size.
  std::map<std::pair<std::string, std::uint64_t>, std::string> broken_chains{};
};

MemberFacts facts_of(const std::string& stored, std::uint64_t place,
                     std::optional<std::uint64_t> size = std::nullopt) {
  return {.container = CONTAINER, .name = stored, .place = place, .stored_size = size};
}

// After the stream of OLE1 native data, its embedded file.
bool yield_embedded(Walk& walk, const std::shared_ptr<OleStream>& stream, const std::string& path,
                    const LayerChain& layers) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min<std::int64_t>(stream->size, NATIVE_HEADER_MOST)));
  std::string problem;
  const std::int64_t got = read_stream(*stream, 0, head, problem);
  if (got < 0) {
    return errno != ECANCELED &&
           walk.yield(member_refusal(path, "embedded file not read: " + problem,
                                     MemberLeftOut::damaged, layers, walk.context));
  }
  head.resize(static_cast<std::size_t>(got));
  NativeData native;
  const std::string damage = parse_native(head, stream->size, native);
  if (!damage.empty()) {
    return walk.yield(member_refusal(path,
                                     "embedded file not read: OLE1 native data with " + damage,
                                     MemberLeftOut::damaged, layers, walk.context));
  }
  auto member = std::make_shared<OleMember>();
  member->stream = stream;
  member->from = native.from;
  member->size = native.size;
  member->layers = member_layer(
      layers, {.container = NATIVE_CONTAINER,
               .name = native.label.empty() ? std::nullopt : std::optional(native.label),
               .place = 1,
               .stored_size = static_cast<std::uint64_t>(native.size)});
  MemberNames names;
  const std::string shown =
      member_shown_name(names, native.label.empty() ? "embedded" : native.label, 1);
  return walk.yield(ScanTask{.path = path + "/" + shown,
                             .source = &OLE_STREAMS,
                             .item = std::move(member),
                             .depth = walk.context.depth,
                             .budget = &walk.context.budget});
}

bool yield_stream(Walk& walk, ItemHandle item, const std::string& stored,
                  const std::vector<std::string>& parts) {
  const Olecf& olecf = *walk.open->olecf;
  std::uint32_t size = 0;
  libolecf_error_t* error = nullptr;
  const std::string path =
      walk.container_path + "/" + member_shown_path(walk.names, parts, walk.place);
  if (olecf.libolecf_item_get_size(item.get(), &size, &error) != 1) {
    return walk.yield(member_refusal(
        path, "damaged: " + library_words(olecf, error, "no size"), MemberLeftOut::damaged,
        member_layer(walk.container_layers, facts_of(stored, walk.place)), walk.context));
  }
  const LayerChain layers = member_layer(walk.container_layers, facts_of(stored, walk.place, size));
  if (size > walk.file.size) {
    return walk.yield(member_refusal(path,
                                     "damaged: stored as " + std::to_string(size) +
                                         " bytes, more than the compound file's " +
                                         std::to_string(walk.file.size),
                                     MemberLeftOut::damaged, layers, walk.context));
  }
  if (const auto broken = walk.broken_chains.find({parts.back(), size});
      broken != walk.broken_chains.end()) {
    // Read through its chain, the stream would give other bytes than its own.
    return walk.yield(member_refusal(path, "damaged: " + broken->second, MemberLeftOut::damaged,
                                     layers, walk.context));
  }
  auto stream = std::make_shared<OleStream>();
  stream->open = walk.open;
  stream->item = std::move(item);
  stream->context = &walk.context;
  stream->container = &walk.file;
  stream->size = size;
  auto member = std::make_shared<OleMember>();
  member->stream = stream;
  member->size = size;
  member->times.modified =
      item_time(olecf, olecf.libolecf_item_get_modification_time, stream->item.get());
  member->times.created =
      item_time(olecf, olecf.libolecf_item_get_creation_time, stream->item.get());
  member->layers = layers;
  if (!walk.yield(ScanTask{.path = path,
                           .source = &OLE_STREAMS,
                           .item = std::move(member),
                           .depth = walk.context.depth,
                           .budget = &walk.context.budget})) {
    return false;
  }
  if (parts.back() != NATIVE_STREAM || stopping(walk.context.access)) {
    return !stopping(walk.context.access);
  }
  return yield_embedded(walk, stream, path, layers);
}

// A storage whose items are being walked, in the library's order.
struct OpenStorage {
  ItemHandle item;
  std::string stored;                // its path of names, empty for the root
  std::vector<std::string> parts{};  // the same, name by name
  int items = 0;
  int next = 0;
  unsigned depth = 0;  // storages it lies in, itself among them; the root's 0
};

int sub_items(const Olecf& olecf, libolecf_item_t* item, std::string& problem) {
  int count = 0;
  libolecf_error_t* error = nullptr;
  if (olecf.libolecf_item_get_number_of_sub_items(item, &count, &error) != 1 || count < 0) {
    problem = "damaged: " + library_words(olecf, error, "unreadable");
    return -1;
  }
  return count;
}

// Every stream under the root, storages walked depth first, without
// recursion: the depth a hostile directory nests to is bounded only by
// --max-depth.
bool walk_storages(Walk& walk, ItemHandle root) {
  const Olecf& olecf = *walk.open->olecf;
  const ContainerContext& context = walk.context;
  const ContainerLimits& limits = context.options.limits;
  std::string problem;
  const int root_items = sub_items(olecf, root.get(), problem);
  if (root_items < 0) {
    return walk.yield(member_refusal(walk.container_path, "not opened: " + problem,
                                     MemberLeftOut::damaged, walk.container_layers, context));
  }
  std::vector<OpenStorage> storages;
  storages.push_back({.item = std::move(root), .stored = {}, .items = root_items});
  while (!storages.empty()) {
    if (context.budget.exhausted || stopping(context.access)) {
      return !stopping(context.access);
    }
    OpenStorage& storage = storages.back();
    if (storage.next >= storage.items) {
      storages.pop_back();
      continue;
    }
    const int index = storage.next++;
    const std::string within = storage.stored;
    std::vector<std::string> parts = storage.parts;
    const unsigned depth = storage.depth;
    libolecf_item_t* found = nullptr;
    libolecf_error_t* error = nullptr;
    const int status = olecf.libolecf_item_get_sub_item(storage.item.get(), index, &found, &error);
    ItemHandle item(found, ItemFree{&olecf});
    const auto refuse = [&](const std::string& stored, std::string reason, MemberLeftOut left_out) {
      return walk.yield(member_refusal(
          walk.container_path + "/" + member_shown_path(walk.names, parts, walk.place),
          std::move(reason), left_out,
          member_layer(walk.container_layers, facts_of(stored, walk.place)), context));
    };
    // Each stream takes the next place, and each entry refused in a record.
    const auto past_limit = [&] { return ++walk.place > limits.members; };
    const auto limit_reached = [&] {
      return walk.yield(member_refusal(
          walk.container_path,
          "limit reached: more than " + std::to_string(limits.members) + " members (--max-members)",
          MemberLeftOut::limit, walk.container_layers, context));
    };
    if (status != 1) {
      if (past_limit()) {
        return limit_reached();
      }
      parts.push_back("entry " + std::to_string(index + 1));
      const std::string stored = (within.empty() ? "" : within + "/") + parts.back();
      if (!refuse(stored, "damaged: " + library_words(olecf, error, "unreadable"),
                  MemberLeftOut::damaged)) {
        return false;
      }
      continue;
    }
    const std::string name =
        item_name(olecf, item.get()).value_or("entry " + std::to_string(index + 1));
    const std::string stored = within.empty() ? name : within + "/" + name;
    parts.push_back(name);
    std::uint8_t type = 0;
    if (olecf.libolecf_item_get_type(item.get(), &type, &error) != 1) {
      olecf.libolecf_error_free(&error);
      type = LIBOLECF_ITEM_TYPE_EMPTY;
    }
    if (type == LIBOLECF_ITEM_TYPE_STORAGE || type == LIBOLECF_ITEM_TYPE_ROOT_STORAGE) {
      const int items = depth + 1 > limits.depth ? 0 : sub_items(olecf, item.get(), problem);
      if (depth + 1 > limits.depth || items < 0) {
        if (past_limit()) {
          return limit_reached();
        }
        if (!refuse(stored,
                    items < 0 ? problem
                              : "not opened: storages nested deeper than " +
                                    std::to_string(limits.depth) + " (--max-depth)",
                    items < 0 ? MemberLeftOut::damaged : MemberLeftOut::limit)) {
          return false;
        }
        continue;
      }
      storages.push_back({.item = std::move(item),
                          .stored = stored,
                          .parts = std::move(parts),
                          .items = items,
                          .depth = depth + 1});
      continue;
    }
    if (type != LIBOLECF_ITEM_TYPE_STREAM) {
      if (context.left_out) {
        context.left_out(MemberLeftOut::not_a_file);
      }
      continue;
    }
    if (past_limit()) {
      return limit_reached();
    }
    if (!yield_stream(walk, std::move(item), stored, parts)) {
      return false;
    }
  }
  return true;
}

bool expand_compound(const ScanTask& container, const TaskFile& file,
                     const LayerChain& container_layers, const ContainerContext& context,
                     const YieldTask& yield) {
  const std::string container_path = task_path(container);
  const auto refuse = [&](std::string reason, MemberLeftOut left_out) {
    return !stopping(context.access) && yield(member_refusal(container_path, std::move(reason),
                                                             left_out, container_layers, context));
  };
  DirectoryCheck check = check_directory(file, MOST_ENTRIES_REACHED);
  if (check.reached > MOST_ENTRIES_REACHED) {
    return refuse("not opened: its directory reaches more than " +
                      std::to_string(MOST_ENTRIES_REACHED) + " entries, more than are opened",
                  MemberLeftOut::limit);
  }
  std::string problem;
  std::shared_ptr<OpenCompound> open = open_compound(file, problem);
  if (!open) {
    return refuse("not opened: " + problem, MemberLeftOut::damaged);
  }
  const Olecf& olecf = *open->olecf;
  libolecf_item_t* root = nullptr;
  libolecf_error_t* error = nullptr;
  if (olecf.libolecf_file_get_root_item(open->file.get(), &root, &error) != 1) {
    return refuse("not opened: damaged: " + library_words(olecf, error, "no root storage"),
                  MemberLeftOut::damaged);
  }
  Walk walk{.container_path = container_path,
            .file = file,
            .container_layers = container_layers,
            .context = context,
            .yield = yield,
            .open = std::move(open),
            .broken_chains = std::move(check.broken_chains)};
  return walk_storages(walk, ItemHandle(root, ItemFree{&olecf}));
}

bool recognises_compound(std::span<const std::uint8_t> head) {
  return holds_at(head, 0, SIGNATURE);
}

}  // namespace

const SourceKind OLE_STREAMS{
    .name = "streams of OLE compound files", .open = open_member, .layers = member_layers};

const ContainerKind OLE_FILES{
    .name = "OLE compound file", .recognises = recognises_compound, .expand = expand_compound};

}  // namespace vauldry::scan
