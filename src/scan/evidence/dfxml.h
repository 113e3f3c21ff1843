// The scan as Digital Forensics XML (DFXML), as fiwalk and bulk_extractor
// write it: who made it and how (program, version, the exact command line,
// library versions, host, start and end in UTC), each image with its facts
// and file systems, and a file object per record: its name, size,
// allocation, inode, times, byte runs in the image and digests in DFXML's
// own elements, and every field of its JSON Lines record under the
// scanner's namespace. Written with libxml2's writer.
#pragma once

#include <cstdio>
#include <string>

#include "scan/evidence/html_report.h"
#include "scan/records/output_format.h"
#include "scan/records/scan_record.h"

namespace vauldry::scan {

// The scanner's own namespace for the fields DFXML has no element for.
inline constexpr const char* DFXML_SCAN_NAMESPACE = "urn:vauldry:scan:record:1";

// Readies libxml2 for writers on several threads (the workers make file
// objects): once, before they start.
void prepare_dfxml();

// A record's file object, a fragment of XML without its declaration.
std::string dfxml_fileobject(const ScanRecord& record, const RecordColumns& columns);

// The whole document: the run's facts, then the file objects written so far
// (`fileobjects`, read from its start). False when a write failed.
bool write_dfxml(std::FILE* out, const ReportFacts& facts, std::FILE* fileobjects);

}  // namespace vauldry::scan
