/*
 * Opens the extraction folder, the report and the DFXML before a scan, collects each record's
 * evidence while it runs, and puts the finished files at their paths at the end. The steps go in
 * order: refuse_evidence_paths, open_evidence, take_evidence and append_report per record, then
 * finish_evidence. EvidenceOutputs carries the shared state: descriptors, scratch streams and the
 * flag that a scratch write failed. take_evidence only reads it and returns text, which
 * append_report adds to the scratch files. Output files stay unnamed or under temporary names
 * until they are whole, so a failed run leaves no partial file at the path asked for.
 */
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
#include <functional>
#include <memory>
#include <random>

#include "scan/evidence/dfxml.h"
#include "scan/evidence/extraction.h"
#include "scan/records/output_format.h"

namespace vauldry::scan {
namespace {

// Size in bytes of copy_stream's buffer. A scratch file of 150,000 bytes is copied in reads of
// 65,536, 65,536 and 18,928; the next read gives 0 and ends the loop.
constexpr std::size_t COPY_CHUNK = 64 * 1024;

// Takes the pointer by reference and nulls it, so closing the same stream again does nothing. A
// scratch file from std::tmpfile is deleted by this close.
void close_stream(std::FILE*& stream) {
  if (stream != nullptr) {
    std::fclose(stream);
    stream = nullptr;
  }
}

// A descriptor of -1 means no folder is open; setting it back to that keeps a second call from
// closing a number that has since been reused.
void close_folder(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes an output file; one that was not put at its path goes with it.
void close_output(OutputFile& output) {
  // The folder is closed last because unlinkat needs its descriptor to find the temporary name.
  // publish_page clears `temporary` on success, so a published file is not touched here.
  close_stream(output.file);
  if (!output.temporary.empty()) {
    ::unlinkat(output.folder, output.temporary.c_str(), 0);
    output.temporary.clear();
  }
  close_folder(output.folder);
}

// Works on a partly opened set too: null streams, negative descriptors and empty temporary names
// are skipped. The error paths of open_evidence depend on that. It can overwrite errno, so callers
// save the error first.
void close_all(EvidenceOutputs& outputs) {
  close_output(outputs.report);
  close_output(outputs.dfxml);
  for (std::size_t group = 0; group < FINDING_GROUPS; ++group) {
    close_stream(outputs.report_entries[group]);
    close_stream(outputs.report_index[group]);
  }
  close_stream(outputs.report_errors);
  close_stream(outputs.dfxml_objects);
  close_folder(outputs.extract_folder);
}

// The folder part and the name part of a path ("." for a bare name).
std::pair<std::string, std::string> split_path(const std::string& path) {
  // Examples: "out/r.html" gives {"out", "r.html"}, "r.html" gives {".", "r.html"}, and "/r.html"
  // gives {"/", "r.html"}, where the plain substring would have left an empty folder.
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
  // An inode number is unique only within its device, hence the pair. Any failure of stat, not
  // just a missing file, gives nullopt.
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
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free rather than delete.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             std::free);
  if (!resolved) {
    return identities;
  }
  const std::string full = resolved.get();
  std::vector<std::string> prefixes{"/"};
  // Cuts the resolved path at each slash after the first: "/a/b/c" gives "/", "/a", "/a/b" and,
  // when no slash is left, "/a/b/c" itself. For "/" alone the check against full keeps the root
  // from being listed twice.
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

// Compares by device and inode, so a folder or file is recognised whatever path it was reached by,
// hard links included.
bool holds(const std::vector<FileIdentity>& identities, const FileIdentity& identity) {
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

// A name for an output file while it is written, where nothing else is.
std::string temporary_name() {
  std::random_device random;
  // Two 32-bit draws fill 64 bits, which makes a clash with an existing name very unlikely;
  // open_page still tries again if one happens.
  const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
  return ".vauldry-report-" +
         hex_text(std::span(reinterpret_cast<const std::uint8_t*>(&bits), sizeof bits)) + ".tmp";
}

// Opens an output's file in its folder: unnamed (O_TMPFILE), so a run that
// dies leaves nothing, or where the file system lacks that, under a new
// temporary name, created exclusively and never through a link.
int open_page(OutputFile& output) {
#ifdef O_TMPFILE
  // Mode 0666 is narrowed by the umask, so the finished file gets the permissions of any
  // ordinarily created file. O_CLOEXEC keeps the descriptor out of programs the process may start.
  const int unnamed = ::openat(output.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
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
    const int fd = ::openat(output.folder, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The name is recorded only once the file exists, so close_output never removes a file that
    // this output did not create.
    if (fd >= 0) {
      output.temporary = name;
    }
    // Only a name already taken is worth another try. After 100 such clashes the function gives -1
    // with errno still EEXIST.
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

// Puts a complete output file at its path: atomically, and over an
// existing file only when asked (--force). Gives 0 or an errno.
int publish_page(OutputFile& output, int fd) {
  // There are three routes. An unnamed file without `replace` is linked straight to its final
  // name. An unnamed file with `replace` is first linked under a temporary name, because linkat
  // cannot overwrite, and then renamed. A file that already has a temporary name goes directly to
  // the renaming step.
  const int folder = output.folder;
  const char* name = output.name.c_str();
  std::string temporary = output.temporary;
  if (temporary.empty()) {
    // An unnamed file gets its name through /proc; link never replaces.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (!output.replace) {
      return ::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    temporary = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return errno;
    }
    output.temporary = temporary;  // removed by close_output if the rename fails
  }
  // renameat swaps the new file in as one step, so a reader of the path sees either the old file
  // or the whole new one.
  if (output.replace) {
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
  // An empty name tells close_output and remove_unfinished_page that there is nothing left to
  // delete.
  output.temporary.clear();
  return 0;
}

// Opens an output's folder and its file; gives an errno, or 0.
int open_output(const std::string& path, bool replace, OutputFile& output) {
  const auto [folder, name] = split_path(path);
  output.path = path;
  output.replace = replace;
  output.name = name;
  // All later steps use this descriptor rather than the path, so the file is created and published
  // in the same folder even if that folder is renamed during the scan.
  output.folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = output.folder < 0 ? -1 : open_page(output);
  output.file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (output.file == nullptr) {
    // errno is saved before close can change it. On failure the folder descriptor and any
    // temporary file stay recorded in `output`; the caller releases them through close_all.
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return error;
  }
  return 0;
}

// Writes an output whole, then puts it at its path. Gives an error text, or
// empty.
std::string finish_output(OutputFile& output, const char* what, bool scratch_failed,
                          int scratch_error, const std::function<bool(std::FILE*)>& write) {
  // No stream means this output was not asked for, which counts as success.
  if (output.file == nullptr) {
    return {};
  }
  std::FILE* file = output.file;
  // The order matters: the content is written, stdio's buffer is handed to the kernel, and fsync
  // pushes it to storage, all before the file gets its name. The chain stops at the first failure,
  // so nothing incomplete is published. If a scratch write failed earlier, `write` is not called
  // at all.
  bool written =
      !scratch_failed && write(file) && std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  int error = scratch_failed ? scratch_error : errno;
  if (written) {
    // The stream must still be open here: an unnamed file exists only as long as its descriptor,
    // and publish_page links it through that descriptor.
    error = publish_page(output, ::fileno(file));
    written = error == 0;
  }
  // Cleared so that close_output does not close the stream a second time. A temporary name left by
  // a failure is removed there, not here.
  output.file = nullptr;
  std::fclose(file);  // flushed and synced above: closing loses nothing
  if (written) {
    return {};
  }
  // The path was checked before the scan, so without `replace` EEXIST means that a file has
  // appeared there since.
  return std::string("cannot write ") + what + " " + display_path(output.path) + ": " +
         (error == EEXIST ? std::string("it exists now (--force replaces it)") : error_text(error));
}

// Refuses a path for an output file (see refuse_evidence_paths).
std::string refuse_output_path(const char* option, const std::string& path, bool replace,
                               const std::vector<std::string>& named_paths,
                               const std::vector<std::string>& image_files,
                               const JoinedSet& joined_set) {
  const std::string shown = std::string(option) + " " + display_path(path);
  struct stat status {};
  // lstat looks at the path itself, so a symbolic link is refused as not regular instead of being
  // followed to its target.
  const bool exists = ::lstat(path.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    return shown + " exists and is not a regular file";
  }
  // The folder is resolved rather than the file, which may not exist yet. With /data to be scanned
  // and /data/out/r.html as the output, the identities of /, /data and /data/out are listed, and
  // /data matches.
  const std::vector<FileIdentity> around = identities_up_from(split_path(path).first);
  const std::optional<FileIdentity> found = exists ? identity_of(path) : std::nullopt;
  const std::vector<FileIdentity> itself =
      found ? std::vector{*found} : std::vector<FileIdentity>{};
  for (const std::string& named : named_paths) {
    const std::optional<FileIdentity> identity = identity_of(named);
    if (identity && (holds(around, *identity) || holds(itself, *identity))) {
      return shown + " lies in " + display_path(named) +
             ", which is to be scanned: choose another place";
    }
  }
  std::error_code unused;
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so two spellings
  // of a file that is not there yet can still be compared.
  const std::filesystem::path place = std::filesystem::weakly_canonical(path, unused);
  for (const std::string& file : image_files) {
    const std::optional<FileIdentity> image = identity_of(file);
    // A segment the set lacks is refused by its name: the file would join
    // the set.
    if ((image && holds(itself, *image)) ||
        (!image && std::filesystem::weakly_canonical(file, unused) == place)) {
      return shown + " is " + display_path(file) +
             ", a file of an image to be scanned: choose another place";
    }
  }
  // `joined_set` may be an empty function, as it is by default in refuse_evidence_paths, and
  // calling one would throw.
  if (const std::string image = joined_set ? joined_set(path) : std::string{}; !image.empty()) {
    return shown + " is named as a segment of " + display_path(image) +
           ", an image to be scanned: choose another place";
  }
  // Checked last, so that --force is not suggested for a path that would be refused even with it.
  if (exists && !replace) {
    return shown + " exists (--force replaces it)";
  }
  return {};
}

bool write_text(std::FILE* stream, const std::string& text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Copies a scratch file, from its start, to the end of the page.
bool copy_stream(std::FILE* from, std::FILE* to) {
  // The flush sends buffered writes on, which is where a full disk may first show; the seek then
  // lets the same stream be read from its start.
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
  // fread gives 0 both at the end of the file and on an error, and only ferror tells them apart.
  return std::ferror(from) == 0;
}

// The page from its scratch files. Findings arrive during the scan, but
// the page is put together only at the end, so their index can stand
// before them, under the first page, at no cost in memory: it lists the
// groups in the entries' order, so its numbers are the entries'.
bool write_page(const EvidenceOutputs& outputs, const ReportFacts& facts, std::FILE* page) {
  if (!write_text(page, report_opening(facts))) {
    return false;
  }
  for (std::FILE* index : outputs.report_index) {
    if (!copy_stream(index, page)) {
      return false;
    }
  }
  if (!write_text(page, findings_heading(facts))) {
    return false;
  }
  // Same group order as the index loop above; changing one loop alone would put the index and the
  // entries out of step.
  for (std::size_t group = 0; group < FINDING_GROUPS; ++group) {
    std::FILE* entries = outputs.report_entries[group];
    // The known sets' heading only when a finding is in one.
    if (group == static_cast<std::size_t>(FindingGroup::known) &&
        std::fseek(entries, 0, SEEK_END) == 0 && std::ftell(entries) > 0 &&
        !write_text(page, known_heading())) {
      return false;
    }
    if (!copy_stream(entries, page)) {
      return false;
    }
  }
  return write_text(page, errors_heading(facts)) && copy_stream(outputs.report_errors, page) &&
         write_text(page, report_closing(facts));
}

// Builds the PNGs for one finding's report entry. An image that comes out empty with no reason
// given gets one here, so the entry has either a thumbnail or an explanation.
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
                                  const std::vector<std::string>& image_files,
                                  const JoinedSet& joined_set) {
  if (!request.extract_dir.empty()) {
    // A folder that does not exist yet cannot hold a named path, so it passes. The test looks up
    // from each named path: with /data/img named, extracting to /data is refused, while extracting
    // to /data/img/out passes here.
    if (const std::optional<FileIdentity> folder = identity_of(request.extract_dir)) {
      for (const std::string& path : named_paths) {
        if (holds(identities_up_from(path), *folder)) {
          return "--extract " + display_path(request.extract_dir) + " is or holds " +
                 display_path(path) + ", which is to be scanned: choose another folder";
        }
      }
    }
  }
  if (!request.report_path.empty()) {
    if (std::string refused =
            refuse_output_path("--report", request.report_path, request.replace_report, named_paths,
                               image_files, joined_set);
        !refused.empty()) {
      return refused;
    }
  }
  if (!request.dfxml_path.empty()) {
    // Equal text catches two paths to a file that does not exist yet; equal identities catch two
    // names for one existing file. The separate identity check is needed because two missing files
    // both give nullopt, which compare equal.
    if (request.dfxml_path == request.report_path ||
        (identity_of(request.dfxml_path) &&
         identity_of(request.dfxml_path) == identity_of(request.report_path))) {
      return "--dfxml " + display_path(request.dfxml_path) + " is the report's path";
    }
    if (std::string refused =
            refuse_output_path("--dfxml", request.dfxml_path, request.replace_report, named_paths,
                               image_files, joined_set);
        !refused.empty()) {
      return refused;
    }
  }
  // The hash set files by the same rules, and no output over another or
  // over a --known set.
  for (const std::string& path : request.hashset_files) {
    if (std::string refused = refuse_output_path("--hashset", path, request.replace_report,
                                                 named_paths, image_files, joined_set);
        !refused.empty()) {
      return refused;
    }
  }
  // Identity settles files that exist. The resolved paths settle those that do not, so "a/./x" and
  // "a/x" count as the same.
  const auto same_file = [](const std::string& one, const std::string& other) {
    std::error_code unused;
    const std::optional<FileIdentity> identity = identity_of(one);
    return (identity && identity == identity_of(other)) ||
           std::filesystem::weakly_canonical(one, unused) ==
               std::filesystem::weakly_canonical(other, unused);
  };
  std::vector<std::pair<const char*, std::string>> outputs;
  for (const std::string& path : request.hashset_files) {
    outputs.emplace_back("--hashset", path);
  }
  // Outputs that were not asked for have empty paths and are left out of the comparisons.
  for (const auto& [option, path] :
       {std::pair{"--report", &request.report_path}, std::pair{"--dfxml", &request.dfxml_path}}) {
    if (!path->empty()) {
      outputs.emplace_back(option, *path);
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& set : request.known_sets) {
      if (same_file(outputs[i].second, set)) {
        return std::string(outputs[i].first) + " " + display_path(outputs[i].second) +
               " is the --known set " + display_path(set) + ": choose another place";
      }
    }
    // Comparing only with earlier entries checks each pair once: for three outputs, 1 with 0, then
    // 2 with 0 and 2 with 1.
    for (std::size_t j = 0; j < i; ++j) {
      if (same_file(outputs[i].second, outputs[j].second)) {
        return std::string(outputs[i].first) + " " + display_path(outputs[i].second) +
               " is the path of " + outputs[j].first + ": choose another place";
      }
    }
  }
  return {};
}

// Opens the outputs in turn and, when the report or the DFXML fails, closes everything opened
// before it. A non-empty result therefore ends the run without leftover descriptors or temporary
// files from those outputs.
std::string open_evidence(const EvidenceRequest& request, EvidenceOutputs& outputs) {
  outputs.extract_dir = request.extract_dir;
  if (!request.extract_dir.empty()) {
    outputs.extract_folder = open_extraction_folder(request.extract_dir);
    if (outputs.extract_folder < 0) {
      return "cannot use " + display_path(request.extract_dir) +
             " for extraction: " + error_text(errno);
    }
    // Taken after the folder is opened, because opening may have just created it and before that
    // there was no identity to read.
    outputs.extract_identity = identity_of(request.extract_dir);
  }
  if (!request.report_path.empty()) {
    if (const int error = open_output(request.report_path, request.replace_report, outputs.report);
        error != 0) {
      close_all(outputs);
      return "cannot write report " + display_path(request.report_path) + ": " + error_text(error);
    }
    bool opened = (outputs.report_errors = std::tmpfile()) != nullptr;
    for (std::size_t group = 0; group < FINDING_GROUPS; ++group) {
      // Once one tmpfile call fails, `opened` stops the later ones, so errno below is still that
      // of the failure.
      opened = opened && (outputs.report_entries[group] = std::tmpfile()) != nullptr &&
               (outputs.report_index[group] = std::tmpfile()) != nullptr;
    }
    if (!opened) {
      const int error = errno;
      close_all(outputs);
      return "cannot make scratch files for the report: " + error_text(error);
    }
  }
  if (!request.dfxml_path.empty()) {
    prepare_dfxml();
    if (const int error = open_output(request.dfxml_path, request.replace_report, outputs.dfxml);
        error != 0) {
      close_all(outputs);
      return "cannot write DFXML " + display_path(request.dfxml_path) + ": " + error_text(error);
    }
    outputs.dfxml_objects = std::tmpfile();
    if (outputs.dfxml_objects == nullptr) {
      const int error = errno;
      close_all(outputs);
      return "cannot make a scratch file for the DFXML: " + error_text(error);
    }
  }
  return {};
}

// The open handles, not the request, show which outputs are active, so this holds only between
// open_evidence and finish_evidence.
bool wants_evidence(const EvidenceOutputs& outputs) {
  return outputs.extract_folder >= 0 || outputs.report.file != nullptr ||
         outputs.dfxml.file != nullptr;
}

// Asks for no more than the active outputs use; `hash_all` keeps its default. The budget is a raw
// pointer borrowed from the shared_ptr in `outputs`, which must outlive the reads.
FindingReads finding_reads(const EvidenceOutputs& outputs) {
  return {.top_row = outputs.extract_folder >= 0 || outputs.report.file != nullptr,
          .thumbnail = outputs.report.file != nullptr,
          .draw_budget = outputs.draw_budget.get(),
          .byte_runs = outputs.dfxml.file != nullptr};
}

// Errors get an error row, findings get extraction and report entries, and a record of any verdict
// gets a file object when DFXML is on. Nothing is written to the scratch files here; the text goes
// back for append_report.
ReportHtml take_evidence(const EvidenceOutputs& outputs, RecordNumber position, ScanRecord& record,
                         const FindingBytes& bytes, bool& extraction_failed) {
  ReportHtml html;
  if (record.verdict == TriageVerdict::error) {
    if (outputs.report.file != nullptr) {
      html.error = error_row(record);
    }
    if (outputs.dfxml.file != nullptr) {
      html.fileobject = dfxml_fileobject(record, outputs.dfxml_columns);
    }
    return html;
  }
  if (record.verdict != TriageVerdict::hidden) {
    if (outputs.dfxml.file != nullptr) {
      html.fileobject = dfxml_fileobject(record, outputs.dfxml_columns);
    }
    return html;
  }
  // Extraction comes before the report and DFXML parts so that the record they are given already
  // carries the extraction or its error.
  if (outputs.extract_folder >= 0) {
    // Starting from the read error means that a top row that could not be read is reported and no
    // file is written from it.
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
    // The verdict stays `hidden`, so a finding that could not be extracted still gets its entry in
    // the report.
    if (error != 0) {
      record.error = "cannot extract: " + error_text(error);
      extraction_failed = true;
    }
  }
  if (outputs.report.file != nullptr) {
    // Membership in a known set wins over plausibility: a finding that is both known and `likely`
    // is listed under `known`.
    html.group = !record.known.empty() ? FindingGroup::known
                 : record.opinion && record.opinion->plausibility == Plausibility::likely
                     ? FindingGroup::likely
                     : FindingGroup::other;
    html.finding = finding_entry(position, record, pictures_of(record, bytes));
    html.index_line = index_entry(position, record);
  }
  if (outputs.dfxml.file != nullptr) {
    html.fileobject = dfxml_fileobject(record, outputs.dfxml_columns);
  }
  return html;
}

// Changes `outputs` without a lock, so calls must not overlap. The order of calls becomes the
// order within each group.
void append_report(EvidenceOutputs& outputs, const ReportHtml& html) {
  if (outputs.report_failed) {
    return;
  }
  // A record that is not a finding keeps the default group, but its entry and index line are
  // empty, so nothing is added there.
  const auto group = static_cast<std::size_t>(html.group);
  if ((outputs.report.file != nullptr &&
       (!write_text(outputs.report_entries[group], html.finding) ||
        !write_text(outputs.report_index[group], html.index_line) ||
        !write_text(outputs.report_errors, html.error))) ||
      (outputs.dfxml.file != nullptr && !write_text(outputs.dfxml_objects, html.fileobject))) {
    // One flag serves both outputs: a failed scratch write for either stops all further appending
    // and makes finish_evidence report an error for each one asked for. errno is kept at once,
    // before later calls replace it.
    outputs.report_failed = true;
    outputs.report_error = errno;
  }
}

// Does nothing when extraction is off. The name is taken relative to the open folder, and a failed
// removal is ignored.
void remove_extraction(const EvidenceOutputs& outputs, const std::string& name) {
  if (outputs.extract_folder >= 0) {
    ::unlinkat(outputs.extract_folder, name.c_str(), 0);
  }
}

// Leaves streams and descriptors open and the recorded names as they are. Unnamed files need no
// care, since the system drops them when the process ends.
void remove_unfinished_page(const EvidenceOutputs& outputs) {
  for (const OutputFile* output : {&outputs.report, &outputs.dfxml}) {
    if (!output->temporary.empty()) {
      ::unlinkat(output->folder, output->temporary.c_str(), 0);
    }
  }
}

// The two files are finished independently, so an error in publishing the report does not keep the
// DFXML from its path; if both fail, the texts are joined with "; ".
std::string finish_evidence(EvidenceOutputs& outputs, const ReportFacts& facts) {
  std::string problem =
      finish_output(outputs.report, "report", outputs.report_failed, outputs.report_error,
                    [&](std::FILE* page) { return write_page(outputs, facts, page); });
  const std::string dfxml_problem = finish_output(
      outputs.dfxml, "DFXML", outputs.report_failed, outputs.report_error,
      [&](std::FILE* file) { return write_dfxml(file, facts, outputs.dfxml_objects); });
  if (problem.empty()) {
    problem = dfxml_problem;
  } else if (!dfxml_problem.empty()) {
    problem += "; " + dfxml_problem;
  }
  // Must come last: both writers read the scratch files and publishing needs the folder
  // descriptors. This also removes the temporary file of an output that failed.
  close_all(outputs);
  return problem;
}

}  // namespace vauldry::scan
