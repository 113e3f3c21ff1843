/*
 * Saves what a scan found as evidence: messages extracted into a folder, an HTML report page, or
 * both. open_evidence comes first and fills the EvidenceOutputs that the other functions share;
 * finding_reads then tells which parts of a picture have to be read for it. take_evidence turns
 * one scanned file into HTML pieces without writing to the report streams, and append_report puts
 * those pieces into two scratch files, because findings and errors arrive mixed but stand in
 * separate sections. finish_evidence comes last, joins both files into the page and closes
 * everything.
 */
#include "evidence.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "extraction.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t COPY_CHUNK = 64 * 1024;

// Clears the caller's pointer as well, so close_all can run again on outputs that are partly or
// wholly closed.
void close_stream(std::FILE*& stream) {
  if (stream != nullptr) {
    std::fclose(stream);
    stream = nullptr;
  }
}

void close_all(EvidenceOutputs& outputs) {
  close_stream(outputs.report);
  close_stream(outputs.report_findings);
  close_stream(outputs.report_errors);
  if (outputs.extract_folder >= 0) {
    ::close(outputs.extract_folder);
    outputs.extract_folder = -1;
  }
}

bool write_text(std::FILE* stream, const std::string& text) {
  // An empty text succeeds without a write: a ReportHtml from take_evidence fills at most one of
  // its two pieces.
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
  // fread gives 0 both at the end and on a read error; only ferror tells them apart.
  return std::ferror(from) == 0;
}

FindingPictures pictures_of(const FileScan& scan) {
  FindingPictures pictures;
  pictures.thumbnail_png = encode_png(scan.thumbnail.image);
  pictures.thumbnail = {scan.thumbnail.image.width, scan.thumbnail.image.height};
  pictures.thumbnail_problem = scan.thumbnail.problem;
  // A reason recorded by the scan is kept; this general one covers an empty PNG that came without
  // a reason.
  if (pictures.thumbnail_png.empty() && pictures.thumbnail_problem.empty()) {
    pictures.thumbnail_problem = "the thumbnail could not be encoded";
  }
  const RgbImage strip =
      low_bit_strip(scan.top_row, scan.record.header.geometry.width, scan.record.length);
  pictures.strip_png = encode_png(strip);
  pictures.strip = {strip.width, strip.height};
  pictures.strip_pixels = strip.width / STRIP_SCALE;
  return pictures;
}

}  // namespace

// Gives an empty string on success, otherwise the message to show. The folder is opened before the
// report, so a refused folder does not truncate an existing report file.
std::string open_evidence(const std::string& extract_dir, const std::string& report_path,
                          EvidenceOutputs& outputs) {
  outputs.extract_dir = extract_dir;
  outputs.report_path = report_path;
  if (!extract_dir.empty()) {
    outputs.extract_folder = open_extraction_folder(extract_dir);
    if (outputs.extract_folder < 0) {
      return "cannot use " + extract_dir + " for extraction: " + error_text(errno);
    }
    const PathInfo info = path_info(extract_dir, true);
    if (info.error == 0) {
      outputs.extract_identity = info.identity;
    }
  }
  if (!report_path.empty()) {
    outputs.report = std::fopen(report_path.c_str(), "wb");
    if (outputs.report == nullptr) {
      // Taken before close_all, whose own calls may change errno.
      const int error = errno;
      close_all(outputs);
      return "cannot write report " + report_path + ": " + error_text(error);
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
  // Extraction and the report both need the top row, the thumbnail only the report.
  return {.top_row = wants_evidence(outputs), .thumbnail = outputs.report != nullptr};
}

ReportHtml take_evidence(const EvidenceOutputs& outputs, std::uint64_t position, FileScan& scan,
                         bool& extraction_failed) {
  ScanRecord& record = scan.record;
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
    // An error already met by the scan stands in for the write, so nothing is extracted from a row
    // that was not read properly.
    int error = scan.evidence_error;
    if (error == 0) {
      Extraction extraction;
      error = write_extraction(
          outputs.extract_folder, position, record.path,
          top_row_message(scan.top_row, record.header.geometry.width, record.length), extraction);
      if (error == 0) {
        record.extraction = std::move(extraction);
      }
    }
    if (error != 0) {
      record.error = "cannot extract: " + error_text(error);
      extraction_failed = true;
    }
  }
  // Built after the extraction step, since the entry is made from the record, which by now holds
  // the extraction or its error.
  if (outputs.report != nullptr) {
    html.finding = finding_entry(position, record, pictures_of(scan));
  }
  return html;
}

void append_report(EvidenceOutputs& outputs, const ReportHtml& html) {
  if (outputs.report == nullptr || outputs.report_failed) {
    return;
  }
  if (!write_text(outputs.report_findings, html.finding) ||
      !write_text(outputs.report_errors, html.error)) {
    // The first failure sticks: later pieces are dropped, and finish_evidence reports this errno.
    outputs.report_failed = true;
    outputs.report_error = errno;
  }
}

std::string finish_evidence(EvidenceOutputs& outputs, const ReportFacts& facts) {
  std::string problem;
  if (outputs.report != nullptr) {
    std::FILE* page = outputs.report;
    bool written =
        !outputs.report_failed && write_text(page, report_opening(facts)) &&
        copy_stream(outputs.report_findings, page) && write_text(page, errors_heading(facts)) &&
        copy_stream(outputs.report_errors, page) && write_text(page, report_closing(facts));
    int error = outputs.report_failed ? outputs.report_error : errno;
    // Cleared so that close_all does not close the page twice. fclose writes out what is still
    // buffered, so a full disk may show only there; its error counts only if all earlier steps
    // succeeded.
    outputs.report = nullptr;
    if (std::fclose(page) != 0 && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      problem = "cannot write report " + outputs.report_path + ": " + error_text(error);
    }
  }
  close_all(outputs);
  return problem;
}

}  // namespace vauldry::scan
