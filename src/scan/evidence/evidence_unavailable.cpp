// The evidence options in a build without the libraries they need (the
// Windows build: Debian has no libspng or libcrypto for it). Both are
// refused before the scan; nothing else here is ever reached.
#include "scan/evidence/evidence.h"
#include "scan/evidence/file_hashes.h"

namespace vauldry::scan {

std::string refuse_evidence_paths(const EvidenceRequest&, const std::vector<std::string>&,
                                  const std::vector<std::string>&, const JoinedSet&) {
  return {};  // open_evidence refuses both options
}

std::string open_evidence(const EvidenceRequest& request, EvidenceOutputs& outputs) {
  static_cast<void>(outputs);
  if (request.extract_dir.empty() && request.report_path.empty() && request.dfxml_path.empty()) {
    return {};
  }
  return "--extract, --report and --dfxml are not available in this build (see the README)";
}

void remove_extraction(const EvidenceOutputs&, const std::string&) {}

HashedFile hash_file(std::int64_t, const PositionedRead&) {
  return {};  // no digests without libcrypto: the records say null
}

void remove_unfinished_page(const EvidenceOutputs&) {}

bool wants_evidence(const EvidenceOutputs&) {
  return false;
}

FindingReads finding_reads(const EvidenceOutputs&) {
  return {};
}

ReportHtml take_evidence(const EvidenceOutputs&, RecordNumber, ScanRecord&, const FindingBytes&,
                         bool&) {
  return {};
}

void append_report(EvidenceOutputs&, const ReportHtml&) {}

std::string finish_evidence(EvidenceOutputs&, const ReportFacts&) {
  return {};
}

}  // namespace vauldry::scan
