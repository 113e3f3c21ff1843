// The evidence options in a build without the libraries they need (the
// Windows build: Debian has no libspng or libcrypto for it). Both are
// refused before the scan; nothing else here is ever reached.
#include "evidence.h"

namespace vauldry::scan {

std::string open_evidence(const std::string& extract_dir, const std::string& report_path,
                          EvidenceOutputs& outputs) {
  static_cast<void>(outputs);
  if (extract_dir.empty() && report_path.empty()) {
    return {};
  }
  return "--extract and --report are not available in this build (see the README)";
}

bool wants_evidence(const EvidenceOutputs&) {
  return false;
}

FindingReads finding_reads(const EvidenceOutputs&) {
  return {};
}

ReportHtml take_evidence(const EvidenceOutputs&, std::uint64_t, FileScan&, bool&) {
  return {};
}

void append_report(EvidenceOutputs&, const ReportHtml&) {}

std::string finish_evidence(EvidenceOutputs&, const ReportFacts&) {
  return {};
}

}  // namespace vauldry::scan
