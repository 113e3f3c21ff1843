/*
 * Builds the summary's one-line texts for a disk image and for a layer met inside it, clause by
 * clause. Optional facts that are empty or zero add no clause. The image line takes its
 * verification words from the same facts.
 */
#include "scan/records/image_facts.h"

#include "scan/text/text.h"

namespace vauldry::scan {

std::string fat_zone_text(const FatZone& zone) {
  return zone.name + " (from " + zone.from + ")";
}

std::string image_facts_line(const ImageFacts& facts) {
  std::string line = display_path(facts.path) + ": " + facts.kind;
  // A single file goes unsaid; 3 files of kind "split raw" give "split raw of 3 files".
  if (facts.files > 1) {
    line += " of " + std::to_string(facts.files) + " files";
  }
  line += ", " + std::to_string(facts.size) + " bytes (" + human_bytes(facts.size) + ")";
  if (!facts.volumes.empty()) {
    line += ", " + facts.volumes + " partitions";
  }
  for (const auto& [name, value] : facts.acquisition) {
    line += ", " + name + " \"" + display_path(value) + "\"";
  }
  if (!facts.stored_md5.empty()) {
    line += ", stored MD5 " + facts.stored_md5;
  }
  if (!facts.stored_sha1.empty()) {
    line += ", stored SHA-1 " + facts.stored_sha1;
  }
  if (facts.unpartitioned_unread > 0) {
    line += ", " + std::to_string(facts.unpartitioned_unread) +
            " bytes of unpartitioned space with no file system not walked";
  }
  if (facts.layers_left_out > 0) {
    line += ", " + std::to_string(facts.layers_left_out) +
            " layers past the most one image opens not walked";
  }
  if (facts.same_in_snapshot > 0) {
    line += ", " + std::to_string(facts.same_in_snapshot) + " files the same in a snapshot";
  }
  line += "; verification: " + verification_text(facts);
  // Hangs on `verified` alone, so the digests taken still follow a "FAILED" when both are set.
  if (facts.verified) {
    line += "; MD5 " + facts.md5 + ", SHA-1 " + facts.sha1 + ", SHA-256 " + facts.sha256;
  }
  return line;
}

std::string layer_met_line(const LayerMet& layer) {
  std::string line = display_path(layer.path) + ": " + layer.kind;
  if (!layer.facts.empty()) {
    line += ", " + layer.facts;
  }
  return line + (layer.opened ? ": walked" : ": not opened: " + layer.reason);
}

std::string verification_text(const ImageFacts& facts) {
  // Tested first: with `verified` also set, the next branch would hide the problem.
  if (!facts.problem.empty()) {
    return "FAILED: " + facts.problem;
  }
  if (facts.verified) {
    // Nothing is compared here: one stored digest and an empty `problem` give the match wording.
    return facts.stored_md5.empty() && facts.stored_sha1.empty()
               ? "read whole; the image stores no digests to compare"
               : "the stored digests match";
  }
  // A read begun but neither whole nor failed counts as interrupted, even with
  // `verify_interrupted` unset.
  if (facts.verify_asked || facts.verify_interrupted) {
    return "interrupted: the scan was stopped before the media were read whole (--verify)";
  }
  return "not asked for (--verify)";
}

}  // namespace vauldry::scan
