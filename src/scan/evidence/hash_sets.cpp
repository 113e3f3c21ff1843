#include "scan/evidence/hash_sets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;
constexpr const char* NOT_A_DIGEST = ": not an md5, sha1 or sha256 digest";

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Hex digits of either case as the digest's bytes; false when `text` is
// not exactly that many digits.
template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& digest) {
  if (text.size() != 2 * N) {
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

template <std::size_t N>
bool add_to(std::vector<KnownDigest<N>>& digests, std::uint16_t set, std::string_view hex) {
  KnownDigest<N> entry{.set = set};
  if (!parse_hex(hex, entry.digest)) {
    return false;
  }
  digests.push_back(entry);
  return true;
}

// A digest of any of the three kinds, told by its length; false when it is none.
bool add_digest(KnownSets& sets, std::uint16_t set, std::string_view hex) {
  switch (hex.size()) {
    case 32:
      return add_to(sets.md5, set, hex);
    case 40:
      return add_to(sets.sha1, set, hex);
    case 64:
      return add_to(sets.sha256, set, hex);
    default:
      return false;
  }
}

// Sorted by digest, then by set, each digest kept once with the first set
// that holds it.
template <std::size_t N>
void seal(std::vector<KnownDigest<N>>& digests) {
  std::sort(digests.begin(), digests.end(), [](const KnownDigest<N>& a, const KnownDigest<N>& b) {
    return a.digest != b.digest ? a.digest < b.digest : a.set < b.set;
  });
  digests.erase(std::unique(digests.begin(), digests.end(),
                            [](const KnownDigest<N>& a, const KnownDigest<N>& b) {
                              return a.digest == b.digest;
                            }),
                digests.end());
  digests.shrink_to_fit();
}

template <std::size_t N>
std::optional<std::uint16_t> set_holding(const std::vector<KnownDigest<N>>& digests,
                                         std::string_view hex) {
  std::array<std::uint8_t, N> digest{};
  if (digests.empty() || !parse_hex(hex, digest)) {
    return std::nullopt;
  }
  const auto at =
      std::lower_bound(digests.begin(), digests.end(), digest,
                       [](const KnownDigest<N>& entry, const std::array<std::uint8_t, N>& wanted) {
                         return entry.digest < wanted;
                       });
  if (at != digests.end() && at->digest == digest) {
    return at->set;
  }
  return std::nullopt;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && blank(line.front())) {
    line.remove_prefix(1);
  }
  while (!line.empty() && blank(line.back())) {
    line.remove_suffix(1);
  }
  return line;
}

// The cells of a CSV line into `cells`, quotes taken off (a cell with a
// doubled quote keeps it: no digest holds one), as far as cell `last`.
void csv_cells(std::string_view line, std::size_t last, std::vector<std::string_view>& cells) {
  cells.clear();
  std::size_t at = 0;
  while (cells.size() <= last && at <= line.size()) {
    if (at < line.size() && line[at] == '"') {
      std::size_t end = at + 1;
      while (end < line.size() &&
             !(line[end] == '"' && (end + 1 == line.size() || line[end + 1] != '"'))) {
        end += line[end] == '"' ? 2 : 1;
      }
      cells.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      const std::size_t end = std::min(line.find(',', at), line.size());
      cells.push_back(line.substr(at, end - at));
      at = end;
    }
    if (at >= line.size() || line[at] != ',') {
      break;
    }
    ++at;
  }
}

// How a set file's lines are read: a list of digests, or NSRL's CSV with
// its SHA-1 and MD5 cells where its header puts them.
struct SetFormat {
  bool nsrl = false;
  std::size_t sha1_cell = 0;
  std::size_t md5_cell = 0;
  std::vector<std::string_view> cells{};  // a line's, kept from one line to the next
};

// One line of a set; false when it does not hold what its format says.
bool take_line(std::string_view line, std::uint64_t number, SetFormat& format, KnownSets& sets,
               std::uint16_t set) {
  if (number == 1 && line.starts_with("\xEF\xBB\xBF")) {
    line.remove_prefix(3);  // a byte-order mark
  }
  line = trimmed(line);
  if (number == 1 && line.starts_with("\"SHA-1\"")) {
    std::vector<std::string_view>& header = format.cells;
    csv_cells(line, SIZE_MAX - 1, header);
    const auto sha1 = std::find(header.begin(), header.end(), "SHA-1");
    const auto md5 = std::find(header.begin(), header.end(), "MD5");
    format.nsrl = true;
    format.sha1_cell = static_cast<std::size_t>(sha1 - header.begin());
    format.md5_cell = static_cast<std::size_t>(md5 - header.begin());
    return sha1 != header.end() && md5 != header.end();
  }
  if (line.empty() || line.front() == '#') {
    return true;
  }
  if (format.nsrl) {
    std::vector<std::string_view>& cells = format.cells;
    csv_cells(line, std::max(format.sha1_cell, format.md5_cell), cells);
    // Only the SHA-1 is taken: a file known by its row's MD5 alone could
    // differ from that row's file (its SHA-1 another), and MD5 collisions
    // can be made to order, so a finding could be passed off as a known
    // file. The MD5 cell is still checked, so a torn row is refused.
    return cells.size() > std::max(format.sha1_cell, format.md5_cell) &&
           cells[format.sha1_cell].size() == 40 && cells[format.md5_cell].size() == 32 &&
           add_digest(sets, set, cells[format.sha1_cell]);
  }
  // A digest alone, or md5sum's "HASH  name" ("\HASH  name" for a name
  // it escaped).
  std::string_view digest = line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
  if (digest.starts_with('\\')) {
    digest.remove_prefix(1);
  }
  return add_digest(sets, set, digest);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// One set file's digests into `sets`; gives the usage error, or empty.
std::string load_set(const std::string& path, std::uint16_t set, KnownSets& sets) {
  const std::string shown = "--known " + display_path(path);
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return shown + ": " + error_text(errno);
  }
  std::string pending;
  std::vector<char> chunk(READ_CHUNK);
  SetFormat format;
  std::uint64_t number = 0;
  for (bool end = false; !end;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got < chunk.size() && std::ferror(file.get()) != 0) {
      const int error = errno;
      return shown + ": " + error_text(error != 0 ? error : EIO);
    }
    end = got < chunk.size();
    pending.append(chunk.data(), got);
    std::size_t start = 0;
    for (std::size_t stop;
         (stop = pending.find('\n', start)) != std::string::npos || (end && start < pending.size());
         start = stop + 1) {
      stop = std::min(stop, pending.size());
      ++number;
      if (!take_line(std::string_view(pending).substr(start, stop - start), number, format, sets,
                     set)) {
        return shown + ":" + std::to_string(number) + NOT_A_DIGEST;
      }
    }
    pending.erase(0, std::min(start, pending.size()));
  }
  return {};
}

std::string base_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

#ifndef _WIN32
template <std::size_t N>
std::string digest_lines(std::vector<std::array<std::uint8_t, N>>& digests) {
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  std::string text;
  text.reserve(digests.size() * (2 * N + 1));
  for (const std::array<std::uint8_t, N>& digest : digests) {
    append_hex_text(text, digest);
    text += '\n';
  }
  return text;
}

std::string folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// Puts a complete file at its path: over an existing file only when
// `replace`. Gives 0 or an errno; `renamed` says the temporary name is gone.
int put_in_place(const std::string& temporary, const std::string& path, bool replace,
                 bool& renamed) {
  renamed = replace ? ::rename(temporary.c_str(), path.c_str()) == 0
                    : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                                  RENAME_NOREPLACE) == 0;
  if (renamed) {
    return 0;
  }
  if (replace || (errno != EINVAL && errno != ENOSYS)) {
    return errno;
  }
  // A file system without the flag: a hard link never replaces either.
  return ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Writes `text` to a new file in `path`'s folder and puts it at `path`.
// Gives 0 or an errno; on an error nothing is left of it.
int write_whole(const std::string& path, bool replace, const std::string& text) {
  std::string name = ".";
  name += std::filesystem::path(path).filename().string();
  name += ".XXXXXX";
  std::string temporary = (std::filesystem::path(folder_of(path)) / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  // As any new file is made (the report's too): 0666 less the umask, not
  // mkostemp's 0600. The scan's threads are done by now.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  std::size_t at = 0;
  while (at < text.size() && error == 0) {
    const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
    error = put < 0 ? (errno == EINTR ? 0 : errno) : 0;
    at += put > 0 ? static_cast<std::size_t>(put) : 0;
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  bool renamed = false;
  if (error == 0) {
    error = put_in_place(temporary, path, replace, renamed);
  }
  if (!renamed) {
    ::unlink(temporary.c_str());
  }
  return error;
}
#endif

}  // namespace

bool hash_sets_supported() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

std::string load_known_sets(const std::vector<std::string>& paths, KnownSets& sets) {
  if (paths.size() > MOST_KNOWN_SETS) {
    return "--known: at most " + std::to_string(MOST_KNOWN_SETS) + " sets";
  }
  for (const std::string& path : paths) {
    const auto set = static_cast<std::uint16_t>(sets.names.size());
    if (std::string problem = load_set(path, set, sets); !problem.empty()) {
      return problem;
    }
    // A set is named by its file's name, or by its path as given when
    // another set has the same file name.
    const bool shared = std::count_if(paths.begin(), paths.end(), [&](const std::string& other) {
                          return base_name(other) == base_name(path);
                        }) > 1;
    sets.names.push_back(shared ? path : base_name(path));
  }
  seal(sets.md5);
  seal(sets.sha1);
  seal(sets.sha256);
  return {};
}

std::string_view known_set_of(const KnownSets& sets, const FileHashes& hashes) {
  std::optional<std::uint16_t> first;
  for (const std::optional<std::uint16_t> found :
       {set_holding(sets.md5, hashes.md5), set_holding(sets.sha1, hashes.sha1),
        set_holding(sets.sha256, hashes.sha256)}) {
    if (found && (!first || *found < *first)) {
      first = found;
    }
  }
  return first ? std::string_view(sets.names[*first]) : std::string_view{};
}

std::optional<FindingDigests> finding_digests(const FileHashes& hashes) {
  FindingDigests digests;
  if (!parse_hex(hashes.md5, digests.md5) || !parse_hex(hashes.sha256, digests.sha256)) {
    return std::nullopt;
  }
  return digests;
}

void add_digests(HashsetDigests& digests, const FindingDigests& finding) {
  digests.md5.push_back(finding.md5);
  digests.sha256.push_back(finding.sha256);
}

std::array<std::string, 2> hashset_paths(const std::string& prefix) {
  return {prefix + ".md5.txt", prefix + ".sha256.txt"};
}

std::string refuse_hashset_paths(const std::string& prefix, bool replace) {
  if (!hash_sets_supported()) {
    return "--hashset is not available in this build (see the README)";
  }
  if (prefix.empty() || prefix.back() == '/') {
    return "--hashset " + display_path(prefix) +
           ": give a file name (FILE.md5.txt and "
           "FILE.sha256.txt are written)";
  }
#ifdef _WIN32
  static_cast<void>(replace);
#else
  for (const std::string& path : hashset_paths(prefix)) {
    const std::string shown = "--hashset " + display_path(path);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
      if (!S_ISREG(status.st_mode)) {
        return shown + " exists and is not a regular file";
      }
      if (!replace) {
        return shown + " exists (--force replaces it)";
      }
    }
    const std::string folder = folder_of(path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      return shown + ": cannot write in " + display_path(folder) + ": " + error_text(errno);
    }
  }
#endif
  return {};
}

std::string write_hashset(const std::string& prefix, bool replace, HashsetDigests digests) {
#ifdef _WIN32
  static_cast<void>(prefix);
  static_cast<void>(replace);
  static_cast<void>(digests);
  return "--hashset is not available in this build";
#else
  const std::array<std::string, 2> paths = hashset_paths(prefix);
  const std::array<std::string, 2> texts = {digest_lines(digests.md5),
                                            digest_lines(digests.sha256)};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (const int error = write_whole(paths[i], replace, texts[i]); error != 0) {
      return "cannot write --hashset file " + display_path(paths[i]) + ": " +
             (error == EEXIST ? std::string("it exists now (--force replaces it)")
                              : error_text(error));
    }
  }
  return {};
#endif
}

}  // namespace vauldry::scan
