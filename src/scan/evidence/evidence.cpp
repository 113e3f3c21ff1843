#include "scan/evidence/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "scan/evidence/extraction.h"
#include "scan/records/output_format.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t COPY_CHUNK = 64 * 1024;

void close_stream(std::FILE*& stream) {
  if (stream != nullptr) {
    std::fclose(stream);
    stream = nullptr;
  }
}

void close_folder(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes everything; a page that was not put at its path goes with it.
void close_all(EvidenceOutputs& outputs) {
  close_stream(outputs.report);
  if (!outputs.report_temporary.empty()) {
    ::unlinkat(outputs.report_folder, outputs.report_temporary.c_str(), 0);
    outputs.report_temporary.clear();
  }
  close_stream(outputs.report_findings);
  close_stream(outputs.report_errors);
  close_folder(outputs.report_folder);
  close_folder(outputs.extract_folder);
}

// The folder part and the name part of a path ("." for a bare name).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A file's device and inode.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// The identity of what a path names, links followed, when it exists.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// The identities of the folders a path lies in, from the root down, and of
// the path itself, links resolved; empty when it does not exist.
std::vector<FileIdentity> identities_up_from(const std::string& path) {
  std::vector<FileIdentity> identities;
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             std::free);
  if (!resolved) {
    return identities;
  }
  const std::string full = resolved.get();
  std::vector<std::string> prefixes{"/"};
  for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    if (slash == std::string::npos) {
      if (full != "/") {
        prefixes.push_back(full);
      }
      break;
    }
    prefixes.push_back(full.substr(0, slash));
  }
  for (const std::string& prefix : prefixes) {
    if (const std::optional<FileIdentity> identity = identity_of(prefix)) {
      identities.push_back(*identity);
    }
  }
  return identities;
}

bool holds(const std::vector<FileIdentity>& identities, const FileIdentity& identity) {
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

// A name for the page while it is written, where nothing else is.
std::string temporary_name() {
  std::random_device random;
  const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
  return ".vauldry-report-" +
         hex_text(std::span(reinterpret_cast<const std::uint8_t*>(&bits), sizeof bits)) + ".tmp";
}

// Opens the page's file in the report's folder: unnamed (O_TMPFILE), so a
// run that dies leaves nothing, or where the file system lacks that, under
// a new temporary name, created exclusively and never through a link.
int open_page(EvidenceOutputs& outputs) {
#ifdef O_TMPFILE
  const int unnamed = ::openat(outputs.report_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (unnamed >= 0) {
    // It gets its name through /proc at the end: where /proc is not
    // mounted (a container, a chroot) a named temporary file serves.
    struct stat status {};
    if (::stat(("/proc/self/fd/" + std::to_string(unnamed)).c_str(), &status) == 0) {
      return unnamed;
    }
    ::close(unnamed);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return unnamed;
  }
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name();
    const int fd = ::openat(outputs.report_folder, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      outputs.report_temporary = name;
    }
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

// Puts the complete page at the report's path: atomically, and over an
// existing file only when asked (--force). Gives 0 or an errno.
int publish_page(EvidenceOutputs& outputs, int fd) {
  const int folder = outputs.report_folder;
  const char* name = outputs.report_name.c_str();
  std::string temporary = outputs.report_temporary;
  if (temporary.empty()) {
    // An unnamed file gets its name through /proc; link never replaces.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (!outputs.replace_report) {
      return ::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    temporary = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return errno;
    }
    outputs.report_temporary = temporary;  // removed by close_all if the rename fails
  }
  if (outputs.replace_report) {
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) {
      return errno;
    }
  } else if (::renameat2(folder, temporary.c_str(), folder, name, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return errno;
    }
    // A file system without the flag: a hard link never replaces either.
    if (::linkat(folder, temporary.c_str(), folder, name, 0) != 0) {
      return errno;
    }
    ::unlinkat(folder, temporary.c_str(), 0);
  }
  outputs.report_temporary.clear();
  return 0;
}

bool write_text(std::FILE* stream, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Copies a scratch file, from its start, to the end of the page.
bool copy_stream(std::FILE* from, std::FILE* to) {
  if (std::fflush(from) != 0 || std::fseek(from, 0, SEEK_SET) != 0) {
    return false;
  }
  std::array<char, COPY_CHUNK> chunk{};
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), from)) > 0) {
    if (std::fwrite(chunk.data(), 1, got, to) != got) {
      return false;
    }
  }
  return std::ferror(from) == 0;
}

FindingPictures pictures_of(const ScanRecord& record, const FindingBytes& bytes) {
  FindingPictures pictures;
  pictures.thumbnail_png = encode_png(bytes.thumbnail.image);
  pictures.thumbnail = {bytes.thumbnail.image.width, bytes.thumbnail.image.height};
  pictures.thumbnail_problem = bytes.thumbnail.problem;
  if (pictures.thumbnail_png.empty() && pictures.thumbnail_problem.empty()) {
    pictures.thumbnail_problem = "the thumbnail could not be encoded";
  }
  const RgbImage strip = low_bit_strip(bytes.top_row, record.header.geometry.width, record.length);
  pictures.strip_png = encode_png(strip);
  pictures.strip = {strip.width, strip.height};
  pictures.strip_pixels = strip.width / STRIP_SCALE;
  return pictures;
}

}  // namespace

std::string refuse_evidence_paths(const EvidenceRequest& request,
                                  const std::vector<std::string>& named_paths,
                                  const std::vector<std::string>& image_files) {
  if (!request.extract_dir.empty()) {
    if (const std::optional<FileIdentity> folder = identity_of(request.extract_dir)) {
      for (const std::string& path : named_paths) {
        if (holds(identities_up_from(path), *folder)) {
          return "--extract " + display_path(request.extract_dir) + " is or holds " +
                 display_path(path) + ", which is to be scanned: choose another folder";
        }
      }
    }
  }
  if (request.report_path.empty()) {
    return {};
  }
  const std::string report = display_path(request.report_path);
  struct stat status {};
  const bool exists = ::lstat(request.report_path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    return "--report " + report + " exists and is not a regular file";
  }
  const std::vector<FileIdentity> around =
      identities_up_from(split_path(request.report_path).first);
  const std::optional<FileIdentity> found =
      exists ? identity_of(request.report_path) : std::nullopt;
  const std::vector<FileIdentity> itself =
      found ? std::vector{*found} : std::vector<FileIdentity>{};
  for (const std::string& path : named_paths) {
    const std::optional<FileIdentity> named = identity_of(path);
    if (named && (holds(around, *named) || holds(itself, *named))) {
      return "--report " + report + " lies in " + display_path(path) +
             ", which is to be scanned: choose another place";
    }
  }
  std::error_code unused;
  const std::filesystem::path report_place =
      std::filesystem::weakly_canonical(request.report_path, unused);
  for (const std::string& file : image_files) {
    const std::optional<FileIdentity> image = identity_of(file);
    // A segment the set lacks is refused by its name: the page would join
    // the set.
    if ((image && holds(itself, *image)) ||
        (!image && std::filesystem::weakly_canonical(file, unused) == report_place)) {
      return "--report " + report + " is " + display_path(file) +
             ", a file of an image to be scanned: choose another place";
    }
  }
  if (exists && !request.replace_report) {
    return "--report " + report + " exists (--force replaces it)";
  }
  return {};
}

std::string open_evidence(const EvidenceRequest& request, EvidenceOutputs& outputs) {
  outputs.extract_dir = request.extract_dir;
  outputs.report_path = request.report_path;
  outputs.replace_report = request.replace_report;
  if (!request.extract_dir.empty()) {
    outputs.extract_folder = open_extraction_folder(request.extract_dir);
    if (outputs.extract_folder < 0) {
      return "cannot use " + display_path(request.extract_dir) +
             " for extraction: " + error_text(errno);
    }
    outputs.extract_identity = identity_of(request.extract_dir);
  }
  if (!request.report_path.empty()) {
    const auto [folder, name] = split_path(request.report_path);
    outputs.report_name = name;
    outputs.report_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = outputs.report_folder < 0 ? -1 : open_page(outputs);
    outputs.report = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (outputs.report == nullptr) {
      const int error = errno;
      if (fd >= 0) {
        ::close(fd);
      }
      close_all(outputs);
      return "cannot write report " + display_path(request.report_path) + ": " + error_text(error);
    }
    outputs.report_findings = std::tmpfile();
    outputs.report_errors = std::tmpfile();
    if (outputs.report_findings == nullptr || outputs.report_errors == nullptr) {
      const int error = errno;
      close_all(outputs);
      return "cannot make scratch files for the report: " + error_text(error);
    }
  }
  return {};
}

bool wants_evidence(const EvidenceOutputs& outputs) {
  return outputs.extract_folder >= 0 || outputs.report != nullptr;
}

FindingReads finding_reads(const EvidenceOutputs& outputs) {
  return {.top_row = wants_evidence(outputs),
          .thumbnail = outputs.report != nullptr,
          .draw_budget = outputs.draw_budget.get()};
}

ReportHtml take_evidence(const EvidenceOutputs& outputs, std::uint64_t position, ScanRecord& record,
                         const FindingBytes& bytes, bool& extraction_failed) {
  ReportHtml html;
  if (record.verdict == TriageVerdict::error) {
    if (outputs.report != nullptr) {
      html.error = error_row(record);
    }
    return html;
  }
  if (record.verdict != TriageVerdict::hidden) {
    return html;
  }
  if (outputs.extract_folder >= 0) {
    int error = bytes.top_row_error;
    if (error == 0) {
      Extraction extraction;
      error = write_extraction(
          outputs.extract_folder, position, record.path,
          top_row_message(bytes.top_row, record.header.geometry.width, record.length), extraction);
      if (error == 0) {
        record.extraction = std::move(extraction);
      }
    }
    if (error != 0) {
      record.error = "cannot extract: " + error_text(error);
      extraction_failed = true;
    }
  }
  if (outputs.report != nullptr) {
    html.finding = finding_entry(position, record, pictures_of(record, bytes));
  }
  return html;
}

void append_report(EvidenceOutputs& outputs, const ReportHtml& html) {
  if (outputs.report == nullptr || outputs.report_failed) {
    return;
  }
  if (!write_text(outputs.report_findings, html.finding) ||
      !write_text(outputs.report_errors, html.error)) {
    outputs.report_failed = true;
    outputs.report_error = errno;
  }
}

void remove_extraction(const EvidenceOutputs& outputs, const std::string& name) {
  if (outputs.extract_folder >= 0) {
    ::unlinkat(outputs.extract_folder, name.c_str(), 0);
  }
}

void remove_unfinished_page(const EvidenceOutputs& outputs) {
  if (!outputs.report_temporary.empty()) {
    ::unlinkat(outputs.report_folder, outputs.report_temporary.c_str(), 0);
  }
}

std::string finish_evidence(EvidenceOutputs& outputs, const ReportFacts& facts) {
  std::string problem;
  if (outputs.report != nullptr) {
    std::FILE* page = outputs.report;
    bool written =
        !outputs.report_failed && write_text(page, report_opening(facts)) &&
        copy_stream(outputs.report_findings, page) && write_text(page, errors_heading(facts)) &&
        copy_stream(outputs.report_errors, page) && write_text(page, report_closing(facts)) &&
        std::fflush(page) == 0 && ::fsync(::fileno(page)) == 0;
    int error = outputs.report_failed ? outputs.report_error : errno;
    if (written) {
      error = publish_page(outputs, ::fileno(page));
      written = error == 0;
    }
    outputs.report = nullptr;
    std::fclose(page);  // flushed and synced above: closing loses nothing
    if (!written) {
      problem = "cannot write report " + display_path(outputs.report_path) + ": " +
                (error == EEXIST ? std::string("it exists now (--force replaces it)")
                                 : error_text(error));
    }
  }
  close_all(outputs);
  return problem;
}

}  // namespace vauldry::scan
