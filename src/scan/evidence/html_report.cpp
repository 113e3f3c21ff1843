/*
 * Builds the HTML page of a scan as separate strings, which the caller has to join in page order.
 * The opening comes first, then an index entry for each finding listed there, the findings heading
 * and the finding entries, the known-set heading where it is wanted, the errors heading with its
 * rows, and the closing. Some pieces open a list or table that a later piece closes, and both
 * sides test the same totals, so one finished ReportFacts must serve the whole page. Nothing is
 * kept between calls. Text taken from files passes through html_escape before it is set into
 * markup, while the small row helpers take HTML that is ready to use.
 */
#include "scan/evidence/html_report.h"

#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "scan/evidence/extraction.h"
#include "scan/records/output_format.h"

namespace vauldry::scan {
namespace {

// The whole style sheet; the policy names its hash, so nothing else styles
// the page.
constexpr std::string_view STYLE_SHEET = R"(
body { font: 15px/1.45 system-ui, sans-serif; color: #1d2125; background: #f6f7f8;
       margin: 0 auto; max-width: 68rem; padding: 1.5rem; }
h1 { font-size: 1.6rem; margin: 0 0 .2rem; }
h2 { font-size: 1.2rem; margin: 2rem 0 .6rem; border-bottom: 2px solid #c9ced3; }
h3 { font-size: 1.05rem; margin: 0 0 .6rem; overflow-wrap: anywhere; }
table { border-collapse: collapse; margin: .4rem 0; }
th, td { text-align: left; vertical-align: top; padding: .2rem .7rem .2rem 0; }
th { font-weight: 600; color: #49525a; white-space: nowrap; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
.path, code, pre { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: .9em;
                   overflow-wrap: anywhere; white-space: pre-wrap; }
section.finding { counter-increment: finding; background: #fff; border: 1px solid #d5d9dd;
                  border-left: 5px solid #b3261e; border-radius: 4px; padding: 1rem 1.2rem;
                  margin: 1rem 0; }
section.finding h3::before { content: "Finding " counter(finding) ": "; color: #b3261e; }
.pictures { display: flex; flex-wrap: wrap; gap: 1.5rem; align-items: flex-start; }
figure { margin: 0; }
figcaption { font-size: .85em; color: #49525a; max-width: 46rem; }
img { image-rendering: pixelated; border: 1px solid #9aa2a9; max-width: 100%; height: auto; }
.placeholder { width: 160px; height: 120px; display: flex; align-items: center;
               justify-content: center; text-align: center; font-size: .85em; color: #49525a;
               background: repeating-linear-gradient(45deg, #eceef0 0 8px, #f8f9fa 8px 16px);
               border: 1px dashed #9aa2a9; }
.key { display: inline-block; width: .8em; height: .8em; vertical-align: middle; }
.key.length { background: rgb(230,160,0); } .key.data { background: rgb(0,150,90); }
.key.other { background: rgb(200,200,200); }
pre.hex { background: #f1f3f4; padding: .5rem .7rem; border-radius: 3px; margin: .4rem 0; }
.partial { color: #b3261e; font-weight: 600; }
.muted { color: #49525a; }
nav { margin: .6rem 0 0; }
nav a { margin-right: 1.2rem; }
ol.index li { margin: .15rem 0; }
table.errors td { padding-top: .1rem; padding-bottom: .1rem; }
@page { size: A4; margin: 1.2cm; }
@media print {
  body { font-size: 8pt; line-height: 1.25; background: #fff; max-width: none; padding: 0; }
  h2 { margin: 1rem 0 .4rem; }
  a { color: inherit; text-decoration: none; }
  nav { display: none; }
  h2.findings { break-before: page; }
  section.finding { display: grid; grid-template-columns: 3.8cm minmax(0, 1fr); column-gap: .3cm;
                    break-inside: avoid; page-break-inside: avoid; margin: 0 0 .3cm;
                    padding: .25cm .35cm; border-left-width: 3px; }
  section.finding:nth-of-type(2n) { break-after: page; page-break-after: always; }
  section.finding h3 { grid-column: 1 / -1; font-size: 9pt; margin: 0 0 .2cm; }
  section.finding table { margin: 0; width: 100%; table-layout: fixed; }
  section.finding th { width: 2.3cm; white-space: normal; }
  section.finding th, section.finding td { padding: 0 .3cm 0 0; }
  .pictures { flex-direction: column; gap: .3cm; }
  figcaption { font-size: 7pt; }
  img.thumbnail { max-width: 3.8cm; max-height: 3.8cm; width: auto; height: auto; }
  img.strip { max-width: 3.8cm; height: auto; }
  .placeholder { width: 3.8cm; height: 3cm; }
  .key, .placeholder { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  pre.hex { padding: .1cm .15cm; margin: 0; font-size: 6pt; }
  table.errors { font-size: 7pt; }
  table.errors th, table.errors td { padding: 0 .3cm 0 0; }
}
)";

// The PNG goes into the tag itself as base64, so the page needs no file beside it; the page's
// policy admits images from data URIs alone. Width and height are the size on the page, which may
// be larger than the PNG's own. The alt text is escaped here, the class name is not.
std::string image_tag(const std::string& css_class, const std::string& png, std::uint32_t width,
                      std::uint32_t height, std::string_view alt) {
  std::string tag = "<img class=\"" + css_class + "\" src=\"data:image/png;base64,";
  tag += base64(png);
  tag += "\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height);
  tag += "\" alt=\"";
  tag += html_escape(alt);
  return tag + "\">";
}

// Both arguments are set in as HTML. That lets a caller put a span in a heading or a code element
// in a cell, and it means plain text has to go through html_escape before it gets here.
std::string table_row(std::string_view heading, const std::string& cell_html) {
  std::string row = "<tr><th>";
  row += heading;
  row += "</th><td>" + cell_html + "</td></tr>\n";
  return row;
}

// Like xxd: offset, sixteen bytes in hex, the printable ones as text.
std::string hex_dump(std::span<const std::uint8_t> bytes) {
  std::string dump;
  // Twenty bytes give two lines: the first at offset 0 with sixteen bytes, the second at offset 16
  // with four. No bytes give an empty dump.
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    const std::array<std::uint8_t, 4> offset = {
        static_cast<std::uint8_t>(line >> 24), static_cast<std::uint8_t>(line >> 16),
        static_cast<std::uint8_t>(line >> 8), static_cast<std::uint8_t>(line)};
    dump += hex_text(offset) + " ";
    std::string printable;
    // The loop runs sixteen times on a short last line too. A place past the end gets three
    // blanks, as wide as the space and two digits of a real byte, so the text column stays
    // aligned.
    for (std::size_t i = line; i < line + 16; ++i) {
      if (i < bytes.size()) {
        dump += ' ';
        dump += hex_text(bytes.subspan(i, 1));
        // Only 0x20 to 0x7E stand for themselves. Control bytes, 0x7F and everything from 0x80 up
        // become a dot, so the column has one character per byte and no partial UTF-8.
        printable += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        dump += "   ";
      }
    }
    // Escaping comes after the bytes are chosen, since a printable byte can be an angle bracket or
    // an ampersand. It lengthens the source but not the line as shown.
    dump += "  |" + html_escape(printable) + "|\n";
  }
  return dump;
}

// A record without an extraction gives no rows, unless it carries an error, which then stands in
// the Extraction row. With an extraction there are three rows: the file's name, how much was
// written, and its SHA-256.
std::string extraction_rows(const ScanRecord& record) {
  if (!record.extraction) {
    if (record.error.empty()) {
      return {};
    }
    return table_row("Extraction",
                     "<span class=\"partial\">" + html_escape(record.error) + "</span>");
  }
  const Extraction& extraction = *record.extraction;
  std::string rows = table_row("Extracted to", "<code>" + html_escape(extraction.name) + "</code>");
  std::string bytes = std::to_string(extraction.bytes) + " bytes, ";
  // The count before this is what was extracted, and record.length is what the picture claims to
  // hide. A top row 100 pixels wide holds 100 / 2 - 4 = 46 bytes, so a length of 60 reads as 46
  // bytes, partial, of its 60.
  bytes += extraction.complete
               ? "complete"
               : "<span class=\"partial\">partial</span>: the top row holds only these of its " +
                     std::to_string(record.length) + " bytes";
  rows += table_row("Extracted", bytes);
  rows += table_row("SHA-256", "<code>" + extraction.sha256 + "</code>");
  return rows;
}

// Each image's facts: what it is, what its container stores of the
// acquisition, and whether its media verified.
std::string images_html(const std::vector<ImageFacts>& images) {
  std::string html;
  for (const ImageFacts& facts : images) {
    html += "<h2>Image <span class=\"path\">" + html_escape(display_path(facts.path)) +
            "</span></h2>\n<table>\n";
    std::string kind = html_escape(facts.kind);
    if (facts.files > 1) {
      kind += " of " + std::to_string(facts.files) + " files";
    }
    html += table_row("Kind", kind);
    html +=
        table_row("Size", std::to_string(facts.size) + " bytes (" + human_bytes(facts.size) + ")");
    if (!facts.volumes.empty()) {
      html += table_row("Partitions", html_escape(facts.volumes));
    }
    for (const auto& [name, value] : facts.acquisition) {
      html += table_row(name, html_escape(value));
    }
    if (!facts.stored_md5.empty()) {
      html += table_row("Stored MD5", "<code>" + html_escape(facts.stored_md5) + "</code>");
    }
    if (!facts.stored_sha1.empty()) {
      html += table_row("Stored SHA-1", "<code>" + html_escape(facts.stored_sha1) + "</code>");
    }
    // A problem outranks everything else in this row: when there is one, FAILED and its text
    // replace the verification text. The digests below depend on the verified flag alone, so the
    // two tests are independent.
    html += table_row("Verification",
                      facts.problem.empty()
                          ? html_escape(verification_text(facts))
                          : "<span class=\"partial\">FAILED</span>: " + html_escape(facts.problem));
    if (facts.verified) {
      html += table_row("MD5", "<code>" + facts.md5 + "</code>");
      html += table_row("SHA-1", "<code>" + facts.sha1 + "</code>");
      html += table_row("SHA-256", "<code>" + facts.sha256 + "</code>");
    }
    // This row and the next appear only for counts above zero, so a report without them means the
    // count was zero.
    if (facts.unpartitioned_unread > 0) {
      html += table_row("Unpartitioned space not walked",
                        std::to_string(facts.unpartitioned_unread) + " bytes");
    }
    if (facts.same_in_snapshot > 0) {
      html += table_row("Files the same in a snapshot", std::to_string(facts.same_in_snapshot));
    }
    for (const LayerMet& layer : facts.layers) {
      std::string words = html_escape(layer.kind);
      if (!layer.facts.empty()) {
        words += ", " + html_escape(layer.facts);
      }
      // A layer that was not opened still gets its row, with the reason, so the reader sees that
      // what lies inside it was not walked.
      words += layer.opened
                   ? ": walked"
                   : ": <span class=\"partial\">not opened</span>: " + html_escape(layer.reason);
      html += table_row(
          "Layer <span class=\"path\">" + html_escape(display_path(layer.path)) + "</span>", words);
    }
    html += "</table>\n";
  }
  return html;
}

// A finding's second opinion, and the measures behind it.
std::string opinion_text(const SecondOpinion& opinion) {
  const std::string_view name = plausibility_name(opinion.plausibility);
  std::string text = opinion.plausibility == Plausibility::likely
                         ? "<strong>likely</strong> a carrier"
                         : "<span class=\"partial\">" + std::string(name) + "</span>";
  if (opinion.plausibility == Plausibility::cover_like) {
    // Repeating low bits are what a clean picture has, and what a payload
    // of zeros or of a repeating pattern leaves too.
    text += ", a carrier is still possible";
  }
  // An undecided opinion ends here. The shares further down would come from too few bytes to mean
  // anything, so the count of bytes is given instead.
  if (opinion.plausibility == Plausibility::undecided) {
    return text + ": the window holds " + std::to_string(opinion.payload_bytes) +
           " hidden bytes, too few to judge";
  }
  // The buffer is used for three sentences in turn. snprintf cuts a text at 159 characters to keep
  // room for the terminator, so a longer wording needs a larger array.
  char measures[160];
  // The shares are fractions from 0 to 1 and are printed as whole percents: 0.253 becomes 25 %,
  // and 0.004 becomes 0 %.
  std::snprintf(measures, sizeof measures,
                ": %.0f %% printable text, %.0f %% of its bytes the same as the one before",
                opinion.payload_text * 100, opinion.payload_repeats * 100);
  text += measures;
  if (!opinion.payload_signature.empty()) {
    text += ", starts like " + html_escape(std::string(opinion.payload_signature));
  }
  // Without alike pairs there is no share to speak of, so this case is told in words instead of as
  // 0 %, which would read as a measured result.
  if (opinion.lowbit_pairs == 0) {
    text += ", no flat region to judge its low bits by";
  } else {
    std::snprintf(measures, sizeof measures,
                  ", low bits vary in %.0f %% of %u alike pixel pairs (random bytes repeat as "
                  "often with a chance of %.3f)",
                  opinion.lowbit_noise * 100, opinion.lowbit_pairs, opinion.lowbit_chance);
    text += measures;
  }
  // The order of these tests matters. An empty tail_noise means nothing lies past the payload to
  // look at, zero pairs means there was something but nothing alike in it, and the last branch may
  // read the optional because the first has ruled out an empty one.
  if (!opinion.tail_noise) {
    text += "; no pixel of the top row, as far as its first 4 KiB, lies past the payload";
  } else if (opinion.tail_pairs == 0) {
    text += "; past the payload's end no pixel pairs are alike";
  } else {
    std::snprintf(measures, sizeof measures,
                  "; past the payload's end they vary in %.0f %% of %u alike pairs",
                  *opinion.tail_noise * 100, opinion.tail_pairs);
    text += measures;
  }
  return text;
}

// The report's rows of a record's layers, in their order: a row of each
// fact shown on one, the facts joined to it added, and a "State" row of
// each mark that is set.
std::string layer_rows(const LayerChain& chain) {
  // A row kept until the end of the walk. It holds the layer's address and views of the fact's key
  // and label, so what for_each_fact hands out must outlive the walk; the value is the row's own,
  // already HTML.
  struct Row {
    const Layer* layer;
    std::string_view key;
    std::string_view label;
    std::string value;
  };
  // Rows are gathered first and turned into HTML afterwards, because a later fact may still add to
  // the value of an earlier row.
  std::vector<Row> rows;
  for_each_fact(chain, [&rows](const Layer& layer, const LayerFact& fact) {
    // Facts without a type and flags that are not set leave no trace, not even their before and
    // after texts.
    if (fact.type == FactType::none || (fact.type == FactType::flag && !fact.flag)) {
      return;
    }
    std::string value = html_escape(fact.before);
    switch (fact.type) {
      case FactType::number:
        value += std::to_string(fact.number);
        break;
      case FactType::path:
        value += "<span class=\"path\">" + html_escape(display_path(fact.text)) + "</span>";
        break;
      case FactType::text:
        value += "<code>" + html_escape(fact.text) + "</code>";
        break;
      // A flag has no value to show, so its key serves as the words, followed by its text when it
      // has one.
      case FactType::flag:
        value += "<span class=\"partial\">" + html_escape(fact.key) + "</span>";
        value += fact.text.empty() ? std::string() : " " + html_escape(fact.text);
        break;
      case FactType::none:
        break;
    }
    value += html_escape(fact.after);
    if (fact.shown == Shown::row) {
      rows.push_back({&layer, fact.key, fact.label, std::move(value)});
    } else if (fact.shown == Shown::mark) {
      rows.push_back({&layer, fact.key, "State", std::move(value)});
    } else if (fact.shown == Shown::joined) {
      // For a joined fact the label is not a heading but the key of the row it belongs to. If that
      // row reads 5, a joined number 9 with " of " before it makes it "5 of 9". The layer is
      // compared as well, since two layers may have rows with the same key. The row must already
      // be there: a joined fact that comes before it, or whose row was skipped, is dropped.
      for (Row& row : rows) {
        if (row.layer == &layer && row.key == fact.label) {
          row.value += value;
        }
      }
    }
  });
  std::string html;
  for (const Row& row : rows) {
    html += table_row(row.label, row.value);
  }
  return html;
}

// Where a finding lies and what the case record needs of it: its image,
// file system and inode, deleted or carved, its times and its digests.
std::string case_rows(const ScanRecord& record) {
  std::string rows;
  rows += layer_rows(record.layers);
  for (const NamedTime& named : named_times(record.times)) {
    // A time that is not known gets no row, so the reader never sees an empty or zero date.
    if (named.time) {
      rows += table_row(named.label, "<time>" + iso_time(*named.time) + "</time>");
    }
  }
  if (record.hashes) {
    rows += table_row("File MD5", "<code>" + record.hashes->md5 + "</code>");
    rows += table_row("File SHA-1", "<code>" + record.hashes->sha1 + "</code>");
    rows += table_row("File SHA-256", "<code>" + record.hashes->sha256 + "</code>");
  }
  return rows;
}

// The first figure is there in either case, as the thumbnail or as a placeholder that gives the
// reason. The strip is left out altogether when its PNG is empty, and an empty string is also what
// encode_png gives when it fails.
std::string pictures_html(const FindingPictures& pictures) {
  std::string html = "<div class=\"pictures\">\n<figure>";
  if (!pictures.thumbnail_png.empty()) {
    // Small pictures are shown enlarged by a whole factor, pixels kept square.
    const std::uint32_t longer =
        std::max({pictures.thumbnail.width, pictures.thumbnail.height, 1u});
    // The division drops the remainder, so a thumbnail whose longer side fits into THUMBNAIL_SIDE
    // three and a half times is enlarged three times. The lower bound of 1 keeps a side longer
    // than THUMBNAIL_SIDE from giving factor 0, and the 1 among the sides above keeps the division
    // from meeting a zero.
    const std::uint32_t factor = std::max<std::uint32_t>(1, THUMBNAIL_SIDE / longer);
    // Just the size in the tag is multiplied. The PNG keeps its few pixels and the browser
    // enlarges them, with the style sheet's pixelated rendering keeping their edges sharp.
    html += image_tag("thumbnail", pictures.thumbnail_png, pictures.thumbnail.width * factor,
                      pictures.thumbnail.height * factor, "Thumbnail of the whole picture");
    html += "<figcaption>The whole picture</figcaption>";
  } else {
    html += "<div class=\"placeholder\">No thumbnail: " + html_escape(pictures.thumbnail_problem) +
            "</div>";
  }
  html += "</figure>\n";
  if (!pictures.strip_png.empty()) {
    html += "<figure>";
    // Unlike the thumbnail, the strip is shown at the PNG's own size, with no factor applied here.
    html += image_tag("strip", pictures.strip_png, pictures.strip.width, pictures.strip.height,
                      "The top row's first pixels, magnified, with their low bits");
    html += "<figcaption>The top row's first " + std::to_string(pictures.strip_pixels) +
            " pixels, magnified " + std::to_string(STRIP_SCALE) +
            " times: their colours, and under them their low bits (blue and green bit 0, red "
            "bits 0 and 1). Bar: <span class=\"key length\"></span> the length, "
            "<span class=\"key data\"></span> the hidden bytes, "
            "<span class=\"key other\"></span> the rest.</figcaption>";
    html += "</figure>\n";
  }
  return html + "</div>\n";
}

// Like table_row, but with the cell class that the style sheet aligns right with digits of equal
// width, so counts line up in a column. The heading is set in as HTML here too.
std::string count_row(std::string_view heading, std::uint64_t count) {
  std::string row = "<tr><th>";
  row += heading;
  row += "</th><td class=\"number\">" + std::to_string(count) + "</td></tr>\n";
  return row;
}

}  // namespace

// Makes text fit for element content and for quoted attributes, which is why both kinds of quote
// are replaced. Ill-formed UTF-8 is dealt with first, because the page declares that encoding. The
// text is walked once into a new string, so the ampersand of a replacement is not escaped again;
// calling this twice on the same text would do that.
std::string html_escape(std::string_view text) {
  // valid_utf8 reports through this whether it changed something; the page does not use the
  // answer.
  bool replaced = false;
  const std::string valid = valid_utf8(text, replaced);
  std::string escaped;
  escaped.reserve(valid.size());
  for (const char c : valid) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// One finding as a section of its own, complete in itself: what it opens it also closes. The style
// sheet numbers the findings by counting these sections, so that number follows the order on the
// page, while the Record row gives the place in the walk.
std::string finding_entry(RecordNumber position, const ScanRecord& record,
                          const FindingPictures& pictures) {
  const BitmapGeometry& geometry = record.header.geometry;
  // The id is the target of the link index_entry writes, so both must build it from the same
  // position in the same way.
  std::string html =
      "<section class=\"finding\" id=\"record-" + record_number_text(position) + "\">\n";
  html += "<h3 class=\"path\">" + html_escape(display_path(record.path)) + "</h3>\n";
  html += pictures_html(pictures);
  html += "<table>\n";
  html += table_row("Path",
                    "<span class=\"path\">" + html_escape(display_path(record.path)) + "</span>");
  html += table_row("Record", record_number_text(position) + " of the scan, in walk order");
  if (!record.known.empty()) {
    html += table_row("Known set", "its digest is in <code>" + html_escape(record.known) +
                                       "</code>: a file known before this case");
  }
  if (record.size) {
    html += table_row("Size", std::to_string(*record.size) + " bytes");
  }
  html += case_rows(record);
  std::string dimensions =
      std::to_string(geometry.width) + " &#215; " + std::to_string(geometry.height) + " pixels, ";
  dimensions += geometry.top_down ? "stored top-down" : "stored bottom-up";
  html += table_row("Dimensions", dimensions);
  html += table_row("Pixel data at", "byte " + std::to_string(geometry.pixel_data_offset));
  html += table_row("Capacity", std::to_string(record.capacity) + " bytes");
  html += table_row("Length", std::to_string(record.length) + " bytes");
  if (record.opinion) {
    html += table_row("Second opinion", opinion_text(*record.opinion));
  }
  html += table_row("Preview", "<code>" + html_escape(preview_text(record)) + "</code>");
  // Only bytes read from the file; those it does not hold are counted.
  const std::size_t missing = preview_missing(record);
  // The record's length is cut to DATA_BYTES, the most that is kept, and the missing bytes are
  // taken off. With a length of 10 and 3 missing, 7 bytes are dumped and the note says 3. The
  // values are unsigned, so missing must not exceed the cut length, or the result would wrap and
  // reach past the data.
  const std::size_t shown = std::min<std::size_t>(record.length, DATA_BYTES) - missing;
  std::string first_bytes =
      "<pre class=\"hex\">" + hex_dump(std::span(record.data).first(shown)) + "</pre>";
  if (missing > 0) {
    first_bytes += "<span class=\"partial\">" + std::to_string(missing) +
                   " bytes missing: the file ends first</span>";
  }
  html += table_row("First bytes", first_bytes);
  html += extraction_rows(record);
  return html + "</table>\n</section>\n";
}

// A list item for the list that report_opening leaves open, so it belongs between that piece and
// findings_heading. The second opinion and the known set are added where the record has them.
std::string index_entry(RecordNumber position, const ScanRecord& record) {
  std::string line = "<li><a href=\"#record-" + record_number_text(position) +
                     "\"><span class=\"path\">" + html_escape(display_path(record.path)) +
                     "</span></a>: record " + record_number_text(position) + ", " +
                     std::string(verdict_name(record.verdict));
  if (record.opinion) {
    line += " (" + std::string(plausibility_name(record.opinion->plausibility)) + ")";
  }
  if (!record.known.empty()) {
    line += ", in the known set <code>" + html_escape(record.known) + "</code>";
  }
  return line + "</li>\n";
}

// A row for the table that errors_heading opens when the totals count errors; its two cells match
// that table's Path and Reason headings.
std::string error_row(const ScanRecord& record) {
  return "<tr><td class=\"path\">" + html_escape(display_path(record.path)) + "</td><td>" +
         html_escape(record.error) + "</td></tr>\n";
}

// Gives the PNG's bytes, or an empty string for an image without width or height and for any
// failure of the library. The pixels are expected as three bytes each, row after row without
// padding: 4 by 2 pixels take 24 bytes.
std::string encode_png(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) {
    return {};
  }
  // The smart pointer frees the encoder on each of the returns below.
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER),
                                                                    spng_ctx_free);
  if (!context) {
    return {};
  }
  // The fields not set here stay zero, which in PNG means the standard compression and filter
  // methods and no interlacing.
  spng_ihdr header{};
  header.width = image.width;
  header.height = image.height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  // One filter, not the adaptive choice among five: half the encoding time,
  // about the same size (bench/report.sh).
  if (spng_set_option(context.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB) != 0 ||
      spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
      spng_set_ihdr(context.get(), &header) != 0 ||
      spng_encode_image(context.get(), image.rgb.data(), image.rgb.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    return {};
  }
  std::size_t length = 0;
  int error = 0;
  // The encoder was told to write to memory, and this call hands that buffer over to the caller.
  // It does not go away with the context, so it is copied and then released with free.
  void* png = spng_get_png_buffer(context.get(), &length, &error);
  if (png == nullptr) {
    return {};
  }
  std::string bytes(static_cast<const char*>(png), length);
  std::free(png);
  return bytes;
}

// Second 0 gives "1970-01-01 00:00:00 UTC", 23 characters, which fits the buffer. strftime returns
// 0 when a text does not fit, and the result is then empty. gmtime_r fills the caller's struct
// instead of a shared one.
std::string utc_time_text(std::int64_t seconds_since_epoch) {
  const auto time = static_cast<std::time_t>(seconds_since_epoch);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text, length);
}

// Everything from the doctype to the start of the index. Though it stands first on the page, it
// shows the totals and the end time, so it can be built only after the scan. With findings it ends
// inside an open list, which findings_heading closes.
std::string report_opening(const ReportFacts& facts) {
  const std::string_view style = STYLE_SHEET;
  // A browser applies the style element only if its content hashes to this value, so the hash must
  // cover the very bytes written between the style tags, the newline at the start of the literal
  // included. Adding so much as a line break around the sheet below would leave the page unstyled.
  // Style attributes on elements are refused by the same policy.
  const Sha256 style_hash =
      sha256({reinterpret_cast<const std::uint8_t*>(style.data()), style.size()});
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // With default-src at none the page can run no script and load nothing; the embedded images and
  // the one style sheet are then let in by name. base-uri and form-action do not fall back to
  // default-src, so they are closed separately.
  html +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data:; style-src 'sha256-";
  html += base64({reinterpret_cast<const char*>(style_hash.data()), style_hash.size()});
  html += "'; base-uri 'none'; form-action 'none'\">\n";
  html += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  html += "<title>vauldry-scan report</title>\n<style>";
  html += style;
  html += "</style>\n</head>\n<body>\n<header>\n<h1>vauldry-scan report</h1>\n";
  html +=
      "<p class=\"muted\">Data hidden by Vauldry in 24-bit BMP pictures: findings, with "
      "their pictures and first hidden bytes.</p>\n";
  html += "<nav>";
  // The index heading is written only when there are findings, so its link has the same condition.
  // The errors heading has its id in either case, and its link needs no test.
  if (facts.totals.hidden > 0) {
    html += "<a href=\"#index\">Index of findings</a>";
  }
  html += "<a href=\"#errors\">Paths that could not be scanned</a></nav>\n</header>\n";

  const ScanTotals& totals = facts.totals;
  html += "<h2>The scan</h2>\n<table>\n";
  if (!facts.case_id.empty()) {
    html += table_row("Case", html_escape(facts.case_id));
  }
  if (!facts.examiner.empty()) {
    html += table_row("Examiner", html_escape(facts.examiner));
  }
  html += table_row("Program", html_escape(facts.version));
  std::string paths;
  for (const std::string& path : facts.paths) {
    paths += "<div class=\"path\">" + html_escape(display_path(path)) + "</div>";
  }
  if (!facts.files_from.empty()) {
    paths += "<div>and the paths listed in <span class=\"path\">" +
             html_escape(display_path(facts.files_from)) + "</span></div>";
  }
  // "none" appears when neither paths nor a list of paths were given, as in a scan of images
  // alone.
  html += table_row("Paths scanned", paths.empty() ? "none" : paths);
  if (!facts.images.empty()) {
    std::string images;
    for (const std::string& image : facts.images) {
      images += "<div class=\"path\">" + html_escape(display_path(image)) + "</div>";
    }
    html += table_row("Images scanned", images);
    html += table_row("FAT local times read as", html_escape(fat_zone_text(totals.fat_zone)));
  }
  html += table_row("Command line",
                    "<code>" + html_escape(command_line_text(facts.command_line)) + "</code>");
  html += table_row("Started", utc_time_text(facts.started));
  html += table_row("Ended", utc_time_text(facts.ended));
  std::string outcome = "complete";
  // The exact word "done" marks a full run. Any other text is shown as it is, with the warning
  // that later files were not scanned, so a change of that word has to be made here too.
  if (how_the_run_ended(totals) != "done") {
    outcome = "<span class=\"partial\">" + html_escape(how_the_run_ended(totals)) +
              "</span>: the files after the last record were not scanned";
  }
  html += table_row("Scan", outcome);
  if (!facts.extract_dir.empty()) {
    html += table_row(
        "Hidden bytes extracted to",
        "<span class=\"path\">" + html_escape(display_path(facts.extract_dir)) + "</span>");
  }
  html += "</table>\n<table>\n";
  html += count_row("Files examined", totals.examined);
  html += count_row("BMP pictures", totals.bitmaps);
  // The place in the array is cast to the verdict, so the enum must count from 0 without gaps in
  // the array's order. The same holds for the second opinions and the reasons below. Verdicts with
  // a count of zero are shown as well.
  for (std::size_t v = 0; v < totals.verdicts.size(); ++v) {
    html += count_row(verdict_name(static_cast<TriageVerdict>(v)), totals.verdicts[v]);
    if (static_cast<TriageVerdict>(v) == TriageVerdict::hidden && totals.hidden > 0) {
      for (std::size_t p = 0; p < totals.plausibility.size(); ++p) {
        html += count_row("hidden, second opinion " +
                              std::string(plausibility_name(static_cast<Plausibility>(p))),
                          totals.plausibility[p]);
      }
      // The row is shown when sets were given, even with a count of 0, so the reader can tell a
      // lookup that matched nothing from a scan without sets.
      if (totals.known_sets || totals.known > 0) {
        html += count_row("hidden, in known sets (listed apart)", totals.known);
      }
    }
  }
  html +=
      count_row("Skipped in walks (links, FIFOs, devices, the extraction folder)", totals.skipped);
  for (std::size_t reason = 0; reason < LEFT_OUT_REASONS; ++reason) {
    // Reasons that never applied are left out here, unlike the verdicts above.
    if (totals.image_left_out[reason] != 0) {
      html += count_row(
          std::string("Left out of image walks: ") + left_out_text(static_cast<LeftOut>(reason)),
          totals.image_left_out[reason]);
    }
  }
  html += "</table>\n";
  html += images_html(totals.images);
  if (totals.hidden > 0) {
    html += "<h2 id=\"index\">Index of findings</h2>\n<ol class=\"index\">\n";
  }
  return html;
}

// Closes the index list, but only when report_opening opened it; both decide by totals.hidden, so
// they must be given the same count. Without findings a sentence takes the place of the entries.
std::string findings_heading(const ReportFacts& facts) {
  if (facts.totals.hidden == 0) {
    return "<h2 class=\"findings\">Findings</h2>\n<p>No picture holds data by Vauldry's "
           "layout.</p>\n";
  }
  return "</ol>\n<h2 class=\"findings\">Findings</h2>\n";
}

// Takes no facts, so whether the heading belongs on the page is up to the caller. It opens nothing
// that a later piece has to close.
std::string known_heading() {
  return "<h2 id=\"known\">Findings in known sets</h2>\n<p class=\"muted\">Pictures whose "
         "digest a --known set lists: files known before this case.</p>\n";
}

// With errors this ends inside an open table, ready for the strings of error_row, and
// report_closing ends it. Without errors there is no table, and a row added then would stand
// outside one.
std::string errors_heading(const ReportFacts& facts) {
  std::string html = "<h2 id=\"errors\">Paths that could not be scanned</h2>\n";
  if (facts.totals.errors == 0) {
    return html + "<p>None: every path was scanned.</p>\n";
  }
  return html + "<table class=\"errors\">\n<tr><th>Path</th><th>Reason</th></tr>\n";
}

// Tests the error count just as errors_heading does, to close the table only if it is open, and
// then ends the body and the page. Nothing may follow it.
std::string report_closing(const ReportFacts& facts) {
  std::string html = facts.totals.errors == 0 ? "" : "</table>\n";
  return html + "<footer class=\"muted\"><p>Made by " + html_escape(facts.version) + " on " +
         utc_time_text(facts.ended) + ".</p></footer>\n</body>\n</html>\n";
}

}  // namespace vauldry::scan
