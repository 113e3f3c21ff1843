#include "scan/sources/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitmap/bitmap_input.h"
#include "scan/sources/member_reading.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t INPUT_BLOCK = 64 * 1024;

// The container's bytes as the library reads them: in blocks from where it
// stands, skipping and seeking through the container's positioned reader.
struct ArchiveInput {
  const TaskFile* file = nullptr;
  std::int64_t at = 0;
  std::uint64_t delivered = 0;  // bytes handed to the library, for the ratio
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(INPUT_BLOCK);
};

la_ssize_t read_input(archive* handle, void* data, const void** buffer) {
  ArchiveInput& input = *static_cast<ArchiveInput*>(data);
  const std::int64_t got = input.file->read_at(input.at, input.block);
  if (got < 0) {
    const int error = errno;
    archive_set_error(handle, error, "%s", read_failure_text(*input.file, error).c_str());
    return -1;
  }
  input.at += got;
  input.delivered += static_cast<std::uint64_t>(got);
  *buffer = input.block.data();
  return static_cast<la_ssize_t>(got);
}

la_int64_t skip_input(archive*, void* data, la_int64_t request) {
  ArchiveInput& input = *static_cast<ArchiveInput*>(data);
  const std::int64_t skipped =
      std::clamp<std::int64_t>(input.file->size - input.at, 0, std::max<la_int64_t>(request, 0));
  input.at += skipped;
  return skipped;
}

la_int64_t seek_input(archive*, void* data, la_int64_t offset, int whence) {
  ArchiveInput& input = *static_cast<ArchiveInput*>(data);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? input.at
                                                 : input.file->size;
  const std::int64_t to = base + offset;
  if (to < 0) {
    return ARCHIVE_FATAL;
  }
  input.at = to;
  return to;
}

using ArchiveHandle = std::unique_ptr<archive, int (*)(archive*)>;

struct OpenArchive {
  ArchiveInput input;
  ArchiveHandle handle{nullptr, archive_read_free};
  std::uint64_t decoded = 0;      // of the current entry
  std::uint64_t stored_from = 0;  // where the input stood as it began
  // The block of the entry's data the library gave last, and how far it
  // has been taken; where the entry stands (a sparse file's holes read as
  // zeros).
  const std::uint8_t* block = nullptr;
  std::size_t block_size = 0;
  std::size_t block_taken = 0;
  std::int64_t block_offset = 0;
  std::int64_t position = 0;
  bool ended = false;
};

// Readies `open` for the entry its last header began.
void begin_entry(OpenArchive& open) {
  open.decoded = 0;
  open.stored_from = open.input.delivered;
  open.block = nullptr;
  open.block_size = open.block_taken = 0;
  open.block_offset = open.position = 0;
  open.ended = false;
}

// The formats and filters read here: none that reads anything but the
// container's bytes (mtree names files of this computer) or runs another
// program (the filters libarchive hands to lzop, lrzip and grzip).
constexpr int (*FORMATS[])(archive*) = {
    archive_read_support_format_7zip,    archive_read_support_format_ar,
    archive_read_support_format_cab,     archive_read_support_format_cpio,
    archive_read_support_format_iso9660, archive_read_support_format_lha,
    archive_read_support_format_rar,     archive_read_support_format_rar5,
    archive_read_support_format_tar,     archive_read_support_format_xar,
    archive_read_support_format_zip,     archive_read_support_format_raw};
constexpr int (*FILTERS[])(archive*) = {
    archive_read_support_filter_gzip, archive_read_support_filter_bzip2,
    archive_read_support_filter_xz,   archive_read_support_filter_lzma,
    archive_read_support_filter_lzip, archive_read_support_filter_zstd,
    archive_read_support_filter_lz4,  archive_read_support_filter_compress,
    archive_read_support_filter_uu};

std::string library_words(archive* handle, const char* otherwise) {
  const char* words = archive_error_string(handle);
  return words != nullptr && *words != '\0' ? words : otherwise;
}

// Opens the container for a pass over its entries; none, and why, when the
// library cannot.
std::unique_ptr<OpenArchive> open_archive(const TaskFile& file, const ContainerOptions& options,
                                          std::string& problem) {
  auto open = std::make_unique<OpenArchive>();
  open->input.file = &file;
  open->handle.reset(archive_read_new());
  archive* handle = open->handle.get();
  if (handle == nullptr) {
    problem = "out of memory";
    return nullptr;
  }
  for (const auto support : FORMATS) {
    support(handle);
  }
  // A filter the library was built without it would run as an outside
  // program (ARCHIVE_WARN): only those it decodes itself are taken.
  const ArchiveHandle probe(archive_read_new(), archive_read_free);
  for (const auto support : FILTERS) {
    if (probe && support(probe.get()) == ARCHIVE_OK) {
      support(handle);
    }
  }
  for (const std::string& password : options.passwords) {
    archive_read_add_passphrase(handle, password.c_str());
  }
  archive_read_set_read_callback(handle, read_input);
  archive_read_set_skip_callback(handle, skip_input);
  if (!file.sequential) {
    archive_read_set_seek_callback(handle, seek_input);  // a zip through its central directory
  }
  archive_read_set_callback_data(handle, &open->input);
  if (archive_read_open1(handle) != ARCHIVE_OK) {
    problem = library_words(handle, "not an archive the library reads");
    return nullptr;
  }
  return open;
}

// The container's kind in a word or two: "zip", "tar (gzip)".
std::string container_name(archive* handle) {
  std::string name;
  switch (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      name = "zip";
      break;
    case ARCHIVE_FORMAT_TAR:
      name = "tar";
      break;
    case ARCHIVE_FORMAT_CPIO:
      name = "cpio";
      break;
    case ARCHIVE_FORMAT_7ZIP:
      name = "7z";
      break;
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5:
      name = "rar";
      break;
    case ARCHIVE_FORMAT_CAB:
      name = "cab";
      break;
    case ARCHIVE_FORMAT_XAR:
      name = "xar";
      break;
    case ARCHIVE_FORMAT_AR:
      name = "ar";
      break;
    case ARCHIVE_FORMAT_ISO9660:
      name = "iso9660";
      break;
    case ARCHIVE_FORMAT_LHA:
      name = "lha";
      break;
    case ARCHIVE_FORMAT_RAW:
      name = "compressed file";
      break;
    default:
      name = archive_format_name(handle) != nullptr ? archive_format_name(handle) : "archive";
  }
  std::string filters;
  for (int i = archive_filter_count(handle) - 1; i >= 0; --i) {
    if (archive_filter_code(handle, i) != ARCHIVE_FILTER_NONE) {
      filters += (filters.empty() ? "" : ", ") + std::string(archive_filter_name(handle, i));
    }
  }
  return filters.empty() || name == "compressed file" ? (filters.empty() ? name : filters)
                                                      : name + " (" + filters + ")";
}

bool compressed(archive* handle) {
  for (int i = 0; i < archive_filter_count(handle); ++i) {
    if (archive_filter_code(handle, i) != ARCHIVE_FILTER_NONE) {
      return true;
    }
  }
  return false;
}

// Whether the entries' data can be passed over without decoding it: a
// zip read through its central directory, or an archive that stores its
// entries as they are.
bool skips_without_decoding(archive* handle, const TaskFile& file) {
  if (compressed(handle)) {
    return false;
  }
  switch (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      return !file.sequential;
    case ARCHIVE_FORMAT_TAR:
    case ARCHIVE_FORMAT_CPIO:
    case ARCHIVE_FORMAT_AR:
      return true;
    default:
      return false;
  }
}

// The name a lone compressed file stores for what it holds: a gzip
// header's original name, a uuencoded file's "begin" line's; or none.
std::optional<std::string> lone_stored_name(const TaskFile& file) {
  std::array<std::uint8_t, 512> head{};
  const std::int64_t got = file.read_at(0, head);
  if (got <= 0) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> bytes(head.data(), static_cast<std::size_t>(got));
  std::size_t at = 0;
  std::size_t end = 0;
  if (bytes.size() > 10 && bytes[0] == 0x1F && bytes[1] == 0x8B && (bytes[3] & 0x08) != 0) {
    at = 10;
    if ((bytes[3] & 0x04) != 0) {  // an extra field before the name
      at = bytes.size() < 12 ? bytes.size() : 12 + (bytes[10] | std::size_t{bytes[11]} << 8);
    }
    end = at;
    while (end < bytes.size() && bytes[end] != 0) {
      ++end;
    }
    if (end >= bytes.size()) {
      return std::nullopt;  // no end within the head
    }
  } else if (bytes.size() > 6 && std::memcmp(bytes.data(), "begin", 5) == 0) {
    at = static_cast<std::size_t>(std::find(bytes.begin() + 6, bytes.end(), ' ') - bytes.begin()) +
         1;  // past the mode
    end = at;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') {
      ++end;
    }
    if (end >= bytes.size()) {
      return std::nullopt;
    }
  }
  if (end <= at) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()) + at, end - at);
}

// A lone compressed file's member, where it stores no name: the file's own
// name without the suffix.
std::string decompressed_name(std::string_view container) {
  const std::size_t slash = container.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? container : container.substr(slash + 1);
  for (const std::string_view suffix :
       {".gz", ".bz2", ".xz", ".lzma", ".lz", ".zst", ".lz4", ".Z", ".z", ".uu", ".uue"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return "data";
}

// A second pass over a container, for members read again (a finding's
// digests): kept from one member to the next, so rereads in entry order
// cost one more pass over the container in all, not one each.
struct Rereads {
  std::unique_ptr<OpenArchive> open{};
  std::uint64_t entry = 0;  // the entry whose header it read last; its data is untouched
};

// One member, read through the container while it is the current entry;
// read again through a pass of its own (a finding's digests).
struct ArchiveMember {
  OpenArchive* live = nullptr;  // the container's pass, standing at this entry
  const TaskFile* container = nullptr;
  const ContainerContext* context = nullptr;
  std::uint64_t entry = 0;  // which entry, from 1, for a new pass
  bool encrypted = false;
  std::int64_t size = 0;
  FileTimes times{};
  LayerChain layers{};
  ForwardMember pass{};
  struct Rereads* rereads = nullptr;  // the container's second pass, shared by its members
  OpenArchive* reading = nullptr;     // whichever pass is under way
  bool size_known = false;
  std::string problem{};  // why a read failed, in the library's words or a limit's
  std::string damage{};   // what the library said once all the bytes were given
  std::optional<MemberLeftOut> left_out{};
};

// What the member cost: each decoded byte counts towards the outermost
// file's budget, and a member past `ratio_from` may not decode to more
// than `ratio` times what it read of the container.
bool within_limits(ArchiveMember& member, std::uint64_t got) {
  const ContainerContext& context = *member.context;
  const ContainerLimits& limits = context.options.limits;
  OpenArchive& reading = *member.reading;
  reading.decoded += got;
  member.problem = spend_decoded(context, got);
  if (!member.problem.empty()) {
    member.left_out = MemberLeftOut::limit;
    return false;
  }
  // What the member was stored in: the input read while it was decoded and
  // at most the block the library held before, never more than the whole
  // container.
  const std::uint64_t stored = std::max<std::uint64_t>(
      std::min<std::uint64_t>(reading.input.delivered - reading.stored_from + INPUT_BLOCK,
                              static_cast<std::uint64_t>(member.container->size)),
      1);
  if (reading.decoded > limits.ratio_from && (reading.decoded - 1) / limits.ratio >= stored) {
    member.problem = "limit reached: decodes to more than " + std::to_string(limits.ratio) +
                     " times the bytes it is stored in (--max-ratio)";
    member.left_out = MemberLeftOut::limit;
    return false;
  }
  return true;
}

// Why an encrypted member is not read: the library decrypts zip members
// alone (others' encryption, 7z's and rar's, it cannot read, whatever the
// password).
std::string encrypted_words(const ContainerOptions& options, archive* handle) {
  if ((archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP) {
    return "encrypted: the library decrypts no " + container_name(handle) + " members";
  }
  return options.passwords.empty() ? "encrypted: give --password"
                                   : "encrypted: no --password given opens it";
}

// A container the library gives up on: encrypted (a 7z whose header is),
// or damaged.
std::pair<std::string, MemberLeftOut> container_failure(std::uint64_t entries_read,
                                                        const std::string& words) {
  if (words.find("encrypted") != std::string::npos) {
    return {"encrypted: " + words, MemberLeftOut::encrypted};
  }
  return {"damaged after " + std::to_string(entries_read) + " entries: " + words,
          MemberLeftOut::damaged};
}

// The library's blocks of the entry's data into `into`, holes as zeros. A
// block that comes with a warning (a zip's CRC, checked once the last
// bytes are given) is kept, and the warning said after the member's record.
std::int64_t read_entry(ArchiveMember& member, std::span<std::uint8_t> into) {
  if (stopping(member.context->access)) {
    errno = ECANCELED;
    return -1;
  }
  if (!member.problem.empty()) {
    errno = EBADMSG;  // a limit, once reached, holds for every pass
    return -1;
  }
  OpenArchive& open = *member.reading;
  std::size_t done = 0;
  while (done < into.size()) {
    const std::size_t wanted = into.size() - done;
    if (open.block_taken < open.block_size) {
      const std::size_t count =
          open.position < open.block_offset
              ? std::min<std::size_t>(wanted,
                                      static_cast<std::size_t>(open.block_offset - open.position))
              : std::min(wanted, open.block_size - open.block_taken);
      if (open.position < open.block_offset) {
        std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(done), count, std::uint8_t{0});
      } else {
        std::copy_n(open.block + open.block_taken, count,
                    into.begin() + static_cast<std::ptrdiff_t>(done));
        open.block_taken += count;
      }
      open.position += static_cast<std::int64_t>(count);
      done += count;
      continue;
    }
    if (open.ended) {
      // A sparse file may end in a hole.
      const std::int64_t hole = member.size_known ? member.size - open.position : 0;
      if (hole <= 0) {
        break;
      }
      const auto count = std::min<std::size_t>(wanted, static_cast<std::size_t>(hole));
      std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(done), count, std::uint8_t{0});
      open.position += static_cast<std::int64_t>(count);
      done += count;
      continue;
    }
    if (done > 0) {
      break;  // what there is now; the next block on the next read
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(open.handle.get(), &block, &size, &offset);
    if (status == ARCHIVE_EOF) {
      open.ended = true;
      continue;
    }
    if (status < ARCHIVE_WARN) {
      if (member.encrypted) {
        member.problem = encrypted_words(member.context->options, open.handle.get());
        member.left_out = MemberLeftOut::encrypted;
      } else {
        member.problem = "damaged: " + library_words(open.handle.get(), "unreadable");
        member.left_out = MemberLeftOut::damaged;
      }
      errno = EBADMSG;
      return -1;
    }
    if (status == ARCHIVE_WARN) {
      member.damage = library_words(open.handle.get(), "unreadable");
      open.ended = size == 0;
    }
    open.block = static_cast<const std::uint8_t*>(block);
    open.block_size = size;
    open.block_taken = 0;
    open.block_offset = std::max<la_int64_t>(offset, open.position);
  }
  if (!within_limits(member, done)) {
    errno = EBADMSG;
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

// A new pass over the member: the container's second pass moved on to its
// entry, or opened again when it stands past it. The entries passed over
// are decoded where they must be, looking at the stop.
ForwardRead new_pass(ArchiveMember& member) {
  Rereads& rereads = *member.rereads;
  if (!rereads.open || rereads.entry >= member.entry) {
    std::string problem;
    rereads.open = open_archive(*member.container, member.context->options, problem);
    rereads.entry = 0;
    if (!rereads.open) {
      return {};
    }
  }
  archive* handle = rereads.open->handle.get();
  std::array<std::uint8_t, 16 * 1024> scratch{};
  while (rereads.entry < member.entry) {
    // An entry passed over is decoded only where the format must (its
    // kind is known once a header was read); what that decodes counts.
    if (rereads.entry > 0 && !skips_without_decoding(handle, *member.container)) {
      la_ssize_t got = 0;
      do {
        if (stopping(member.context->access) ||
            !spend_decoded(*member.context,
                           static_cast<std::uint64_t>(std::max<la_ssize_t>(got, 0)))
                 .empty()) {
          rereads.open.reset();
          return {};
        }
        got = archive_read_data(handle, scratch.data(), scratch.size());
      } while (got > 0);
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(handle, &entry) < ARCHIVE_WARN) {
      rereads.open.reset();
      return {};
    }
    ++rereads.entry;
  }
  member.reading = rereads.open.get();
  begin_entry(*member.reading);
  return [&member](std::span<std::uint8_t> into) { return read_entry(member, into); };
}

const ArchiveMember& member_of(const ScanTask& task) {
  return *static_cast<const ArchiveMember*>(task.item.get());
}

void open_member(const ScanTask& task, const FileAccess&, const TaskFileUse& use) {
  // The source's item is the container's while it expands it; reads move it.
  auto& member = const_cast<ArchiveMember&>(member_of(task));
  TaskFile file = member_file(
      member.size, member.times,
      [&member](std::int64_t offset, std::span<std::uint8_t> into) {
        return read_member_at(member.pass, offset, into);
      },
      member.problem, member.left_out);
  file.sequential = true;
  use(file);
}

LayerChain member_layers(const ScanTask& task) {
  return member_of(task).layers;
}

// The member's facts as the entry gives them.
MemberFacts entry_facts(archive* handle, archive_entry* entry, std::uint64_t place,
                        std::optional<std::string> name, std::int64_t container_size) {
  MemberFacts facts{.container = container_name(handle), .name = std::move(name), .place = place};
  const char* method = archive_format_name(handle);
  if (method != nullptr) {
    facts.method = method;
  }
  facts.encrypted = archive_entry_is_data_encrypted(entry) != 0;
  const bool raw = (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
  if (raw) {
    facts.stored_size = static_cast<std::uint64_t>(container_size);
  } else if (!compressed(handle) && archive_entry_size_is_set(entry) &&
             (archive_format(handle) == ARCHIVE_FORMAT_ZIP
                  ? method != nullptr && std::strstr(method, "uncompressed") != nullptr
                  : (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR ||
                        (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) ==
                            ARCHIVE_FORMAT_CPIO)) {
    facts.stored_size = static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  return facts;
}

FileTimes entry_times(archive_entry* entry) {
  FileTimes times;
  const auto time = [](bool set, std::int64_t seconds,
                       long nanoseconds) -> std::optional<FileTime> {
    if (!set) {
      return std::nullopt;
    }
    return FileTime{
        .seconds = seconds,
        .nanoseconds = static_cast<std::uint32_t>(std::clamp(nanoseconds, 0L, 999999999L)),
        .digits = nanoseconds != 0 ? 9 : 0};
  };
  times.modified = time(archive_entry_mtime_is_set(entry) != 0, archive_entry_mtime(entry),
                        archive_entry_mtime_nsec(entry));
  times.accessed = time(archive_entry_atime_is_set(entry) != 0, archive_entry_atime(entry),
                        archive_entry_atime_nsec(entry));
  // A zip keeps no change time; the library gives one of 0 for it.
  times.changed =
      time(archive_entry_ctime_is_set(entry) != 0 &&
               (archive_entry_ctime(entry) != 0 || archive_entry_ctime_nsec(entry) != 0),
           archive_entry_ctime(entry), archive_entry_ctime_nsec(entry));
  times.created = time(archive_entry_birthtime_is_set(entry) != 0, archive_entry_birthtime(entry),
                       archive_entry_birthtime_nsec(entry));
  return times;
}

// After a member's scan: a picture is read to its end, so that a damaged
// entry (a wrong CRC) is said; another is passed over, decoded where it
// must be within the limits. Gives the words for a record, or empty.
std::string finish_entry(ArchiveMember& member, const TaskFile& file) {
  if (!member.problem.empty()) {
    return {};  // said by the member's own record
  }
  if (!member.damage.empty()) {
    return "damaged: " + member.damage;
  }
  archive* handle = member.live->handle.get();
  if (!head_is_a_picture(member.pass) && skips_without_decoding(handle, file)) {
    return archive_read_data_skip(handle) < ARCHIVE_WARN
               ? "damaged: " + library_words(handle, "unreadable")
               : std::string{};
  }
  member.reading = member.live;
  std::array<std::uint8_t, 64 * 1024> scratch{};
  for (;;) {
    const std::int64_t got = read_entry(member, scratch);
    if (got == 0) {
      return member.damage.empty() ? std::string{} : "damaged: " + member.damage;
    }
    if (got < 0) {
      return errno == ECANCELED ? std::string{} : member.problem;
    }
  }
}

// The library gives entries' names in the charset of the thread's locale:
// UTF-8 while a worker reads an archive, so that a zip's UTF-8 names are not
// lost where the process runs in the C locale (tar's names are their bytes
// either way).
struct Utf8Names {
  Utf8Names() : utf8(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    before = utf8 != locale_t{} ? uselocale(utf8) : locale_t{};
  }
  ~Utf8Names() {
    if (utf8 != locale_t{}) {
      uselocale(before);
      freelocale(utf8);
    }
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  locale_t utf8;
  locale_t before{};
};

bool expand_archive(const ScanTask& container, const TaskFile& file,
                    const LayerChain& container_layers, const ContainerContext& context,
                    const YieldTask& yield) {
  const Utf8Names utf8_names;
  const ContainerOptions& options = context.options;
  const std::string container_path = task_path(container);
  std::string problem;
  std::unique_ptr<OpenArchive> live = open_archive(file, options, problem);
  if (!live) {
    return yield(member_refusal(container_path, "not opened: " + problem, MemberLeftOut::damaged,
                                container_layers, context));
  }
  archive* handle = live->handle.get();
  MemberNames names;
  Rereads rereads;
  for (std::uint64_t entry_number = 1;; ++entry_number) {
    if (context.budget.exhausted || stopping(context.access)) {
      return !stopping(context.access);
    }
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(handle, &entry);
    if (status == ARCHIVE_EOF) {
      return true;
    }
    if (status < ARCHIVE_WARN) {
      if (stopping(context.access)) {
        return false;
      }
      const auto [words, reason] =
          container_failure(entry_number - 1, library_words(handle, "unreadable"));
      return yield(member_refusal(container_path, words, reason, container_layers, context));
    }
    if (entry_number > options.limits.members) {
      // Said at the container's path: the entry past the limit is not read.
      return yield(member_refusal(container_path,
                                  "limit reached: more than " +
                                      std::to_string(options.limits.members) +
                                      " members (--max-members); not read from entry " +
                                      std::to_string(entry_number) + " on",
                                  MemberLeftOut::limit, container_layers, context));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      continue;
    }
    // An entry without type bits (GNU ar writes none) is a file.
    if ((type != AE_IFREG && type != 0) ||
        (archive_entry_hardlink(entry) != nullptr && archive_entry_size(entry) == 0)) {
      if (context.left_out) {
        context.left_out(MemberLeftOut::not_a_file);
      }
      continue;
    }
    const bool raw = (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
    if (raw && !compressed(handle)) {
      // No format took it and nothing decodes it: the library's raw reader
      // would give the file itself back as its member.
      return yield(member_refusal(container_path, "not opened: not an archive the library reads",
                                  MemberLeftOut::damaged, container_layers, context));
    }
    std::optional<std::string> stored_name;
    if (raw) {
      stored_name = lone_stored_name(file);
    } else {
      const char* name = archive_entry_pathname(entry);
      name = name != nullptr ? name : archive_entry_pathname_utf8(entry);
      if (name != nullptr) {
        stored_name = name;
      }
    }
    const std::string shown = member_shown_name(
        names,
        stored_name
            ? *stored_name
            : (raw ? decompressed_name(container_path) : "entry " + std::to_string(entry_number)),
        entry_number);
    const std::string path = container_path + "/" + shown;
    auto member = std::make_shared<ArchiveMember>();
    member->live = live.get();
    member->reading = live.get();
    member->container = &file;
    member->context = &context;
    member->entry = entry_number;
    member->rereads = &rereads;
    begin_entry(*live);
    member->times = entry_times(entry);
    MemberFacts facts = entry_facts(handle, entry, entry_number, stored_name, file.size);
    member->encrypted = facts.encrypted;
    member->layers = member_layer(container_layers, facts);
    if (member->encrypted &&
        (options.passwords.empty() ||
         (archive_format(handle) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_ZIP)) {
      if (!yield(member_refusal(path, encrypted_words(options, handle), MemberLeftOut::encrypted,
                                member->layers, context))) {
        return false;
      }
      archive_read_data_skip(handle);
      continue;
    }
    member->pass.read = [&member = *member](std::span<std::uint8_t> into) {
      return read_entry(member, into);
    };
    member->pass.restart = [&member = *member] { return new_pass(member); };
    // The first bytes say what the member is: kept, so its scan does not
    // begin the pass again. No size stored (a lone compressed file): the
    // member is decoded once to learn it, where that is needed.
    keep_member_head(member->pass, CONTAINER_HEAD_SIZE);
    member->size_known = archive_entry_size_is_set(entry) != 0;
    member->size =
        member->size_known ? archive_entry_size(entry) : learn_member_size(member->pass, context);
    ScanTask task{.path = path,
                  .source = &ARCHIVE_MEMBERS,
                  .item = member,
                  .depth = context.depth,
                  .budget = &context.budget};
    if (!yield(std::move(task))) {
      return false;
    }
    member->reading = live.get();  // the rest is read where the container stands
    const std::string damage = finish_entry(*member, file);
    if (stopping(context.access)) {
      return false;
    }
    if (!damage.empty() &&
        !yield(member_refusal(path, damage,
                              member->left_out == MemberLeftOut::limit
                                  ? std::optional<MemberLeftOut>(MemberLeftOut::limit)
                                  : std::nullopt,
                              member->layers, context))) {
      return false;
    }
    if (member->left_out == MemberLeftOut::limit && !skips_without_decoding(handle, file)) {
      // The next entry lies past the rest of this one, which would have to
      // be decoded past the limit: the container is read no further.
      return yield(member_refusal(
          container_path,
          "limit reached: not read past entry " + std::to_string(entry_number) + " (" + shown + ")",
          MemberLeftOut::limit, container_layers, context));
    }
  }
}

// Signatures at the start of a file (a tar header's magic at 257).
bool starts_with(std::span<const std::uint8_t> head, std::size_t at, std::string_view magic) {
  return head.size() >= at + magic.size() &&
         std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

// An old tar header without the ustar magic: its checksum holds.
bool tar_checksum_holds(std::span<const std::uint8_t> head) {
  if (head.size() < 512 || head[0] == 0) {
    return false;
  }
  unsigned stored = 0;
  bool digits = false;
  for (std::size_t i = 148; i < 156 && head[i] != 0 && head[i] != ' '; ++i) {
    if (head[i] < '0' || head[i] > '7') {
      return false;
    }
    stored = stored * 8 + (head[i] - '0');
    digits = true;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += i >= 148 && i < 156 ? ' ' : head[i];
  }
  return digits && sum == stored;
}

bool recognises_archive(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  constexpr std::string_view AT_START[] = {"PK\x03\x04"sv,
                                           "PK\x05\x06"sv,
                                           "PK\x07\x08PK\x03\x04"sv,
                                           "7z\xBC\xAF\x27\x1C"sv,
                                           "Rar!\x1A\x07"sv,
                                           "MSCF\0\0\0\0"sv,
                                           "xar!"sv,
                                           "070707"sv,
                                           "070701"sv,
                                           "070702"sv,
                                           "!<arch>\n"sv,
                                           "\x1F\x8B\x08"sv,
                                           "\xFD"
                                           "7zXZ\0"sv,
                                           "\x28\xB5\x2F\xFD"sv,
                                           "\x04\x22\x4D\x18"sv,
                                           "LZIP"sv,
                                           "\x1F\x9D"sv,
                                           "begin-base64 "sv};
  for (const std::string_view magic : AT_START) {
    if (starts_with(head, 0, magic)) {
      return true;
    }
  }
  // bzip2: a block, or the end of an empty stream, after the level.
  if (starts_with(head, 0, "BZh") && head.size() >= 10 && head[3] >= '1' && head[3] <= '9' &&
      (starts_with(head, 4, "1AY&SY") || starts_with(head, 4, "\x17\x72\x45\x38\x50\x90"))) {
    return true;
  }
  // A lone lzma file: its properties byte as every encoder writes it, a
  // dictionary of a power of two (or one and a half of one) from 4 KiB to
  // 1.5 GiB, and a size unknown (all ones) or below 2^48.
  if (head.size() >= 13 && head[0] == 0x5D) {
    const std::uint32_t dictionary =
        static_cast<std::uint32_t>(head[1]) | static_cast<std::uint32_t>(head[2]) << 8 |
        static_cast<std::uint32_t>(head[3]) << 16 | static_cast<std::uint32_t>(head[4]) << 24;
    bool dictionary_holds = false;
    for (unsigned bits = 12; bits <= 30; ++bits) {
      dictionary_holds = dictionary_holds || dictionary == (1u << bits) ||
                         dictionary == (1u << bits) + (1u << (bits - 1));
    }
    const bool unknown_size =
        std::all_of(head.begin() + 5, head.begin() + 13, [](std::uint8_t b) { return b == 0xFF; });
    if (dictionary_holds && (unknown_size || (head[11] == 0 && head[12] == 0))) {
      return true;
    }
  }
  // Binary cpio, either byte order.
  if (head.size() >= 26 &&
      ((head[0] == 0xC7 && head[1] == 0x71) || (head[0] == 0x71 && head[1] == 0xC7))) {
    return true;
  }
  // uuencode: "begin", a mode in octal, a name.
  if (starts_with(head, 0, "begin ") && head.size() > 10) {
    std::size_t at = 6;
    while (at < head.size() && head[at] >= '0' && head[at] <= '7') {
      ++at;
    }
    return at >= 9 && at < head.size() && head[at] == ' ';
  }
  return starts_with(head, 257, "ustar") || tar_checksum_holds(head);
}

}  // namespace

const SourceKind ARCHIVE_MEMBERS{
    .name = "members of archives", .open = open_member, .layers = member_layers};

const ContainerKind ARCHIVES{
    .name = "archive", .recognises = recognises_archive, .expand = expand_archive};

}  // namespace vauldry::scan
