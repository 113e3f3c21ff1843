// The HTML report as text: hostile names escaped, the policy that forbids
// scripts and remote loads, its style sheet allowed by hash, an entry per
// finding in walk order, placeholders, and the paths not scanned; the case's
// facts on the first page, the index that links every finding, and the
// findings in known sets listed after the others.
#include "scan/evidence/html_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "scan/evidence/evidence.h"
#include "scan/evidence/extraction.h"
#include "scan/records/output_format.h"
#include "scan/scanner.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/scan_in_process.h"
#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

std::string carrier(const std::string& message, std::int32_t height = 8) {
  return test::make_carrier({.width = 64, .height = height}, message);
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  const std::size_t end = text.find(to, start);
  return start == std::string::npos || end == std::string::npos ? ""
                                                                : text.substr(start, end - start);
}

TEST(HtmlReport, EscapesEverythingItQuotes) {
  EXPECT_EQ(html_escape("<img src=x onerror=alert(1)>"), "&lt;img src=x onerror=alert(1)&gt;");
  EXPECT_EQ(html_escape("a\"b'c&d"), "a&quot;b&#39;c&amp;d");
  EXPECT_EQ(html_escape("caf\xC3\xA9 \xFF"), "caf\xC3\xA9 \xEF\xBF\xBD");
}

// A name that would reorder the page shows its control as text; a finding
// cut short dumps only the bytes its file holds and says how many are
// missing.
TEST(HtmlReport, InvisibleCharactersShowAndMissingBytesAreCounted) {
  ScanRecord record;
  record.path =
      "gpj\xE2\x80\xAE"
      "exe.bmp";
  record.header = {.signature = true, .bits_per_pixel = 24, .geometry = {.width = 64, .height = 8}};
  record.length = 5;
  record.data = {'a', 'b', 'p', 0, 0};
  record.data_read = 2;
  record.verdict = TriageVerdict::hidden;
  const std::string entry = finding_entry(1, record, {});
  EXPECT_NE(entry.find("$&#39;gpj\\u202eexe.bmp&#39;"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("\xE2\x80\xAE"), std::string::npos);
  EXPECT_NE(entry.find("00000000  61 62 "), std::string::npos) << entry;
  EXPECT_EQ(entry.find(" 70 "), std::string::npos) << "a byte the file does not hold";
  EXPECT_NE(entry.find("3 bytes missing: the file ends first"), std::string::npos);
  EXPECT_NE(error_row(refused_record("\xE2\x81\xA6x", "gone")).find("\\u2066x"), std::string::npos);
}

// A scan of hostile names: one a tag with a handler, one that closes the
// table cell and opens a script (a folder and a file, as "/" cannot be in a
// name), one with quotes; a finding cut short; a path that does not exist.
struct HostileTree {
  test::ScratchDir dir;
  std::string report_of(unsigned jobs) const {
    const std::string report = dir.path_of("report-" + std::to_string(jobs) + ".html");
    const test::ScanRun scan =
        test::scan_in_process({"-j", std::to_string(jobs), "--report", report, "--extract",
                               dir.path_of("out-" + std::to_string(jobs)), dir.path_of("tree"),
                               dir.path_of("missing.bmp")});
    EXPECT_EQ(scan.status, EXIT_FOUND) << scan.err;  // findings, and the missing path
    return test::read_file(report);
  }
  HostileTree() {
    std::filesystem::create_directories(dir.path / "tree/</td><script>alert(1)<");
    dir.write("tree/<img src=x onerror=alert(1)>.bmp", carrier("first"));
    dir.write("tree/</td><script>alert(1)</script>.bmp", carrier("second"));
    dir.write("tree/q\"uo'te.bmp", carrier("<b>third</b>"));
    // Top-down, so the top row comes first and the rest is cut off.
    dir.write("tree/zz-cut.bmp", carrier("cut", -8).substr(0, 300));
    dir.write("tree/zz-plain.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0xFF));
  }
};

TEST(HtmlReport, HostileNamesStayText) {
  const HostileTree tree;
  const std::string html = tree.report_of(4);
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(lower.find("<script"), std::string::npos);
  EXPECT_EQ(lower.find("onerror="), html.find("onerror="));  // only ever inside escaped text
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;.bmp"), std::string::npos);
  EXPECT_NE(html.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;.bmp"), std::string::npos);
  EXPECT_NE(html.find("q&quot;uo&#39;te.bmp"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;third&lt;/b&gt;"), std::string::npos);  // the preview
  // Every element that came from us: four entries, two images each, all
  // embedded, and no other tag with a source.
  EXPECT_EQ(test::count_of(html, "<section class=\"finding\""), 4u);
  EXPECT_EQ(test::count_of(html, "<img "), 7u);  // the cut picture has a placeholder
  EXPECT_EQ(test::count_of(html, "src=\""), 7u);
  EXPECT_EQ(test::count_of(html, "src=\"data:image/png;base64,"), 7u);
  EXPECT_NE(html.find("<div class=\"placeholder\">No thumbnail: the pixel data is shorter than "
                      "the header says</div>"),
            std::string::npos);
  EXPECT_NE(html.find("<th>hidden</th><td class=\"number\">4</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>none</th><td class=\"number\">1</td>"), std::string::npos);
  EXPECT_NE(html.find("missing.bmp</td><td>No such file or directory</td>"), std::string::npos);
  EXPECT_NE(html.find("<th>SHA-256</th><td><code>" +
                      sha256_hex({reinterpret_cast<const std::uint8_t*>("first"), 5}) + "</code>"),
            std::string::npos);
}

TEST(HtmlReport, PolicyForbidsScriptsAndLoadsAndAllowsOnlyItsStyleSheet) {
  const HostileTree tree;
  const std::string html = tree.report_of(1);
  const std::regex policy_pattern(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  std::smatch policy;
  ASSERT_TRUE(std::regex_search(html, policy, policy_pattern));
  EXPECT_LT(static_cast<std::size_t>(policy.position(0)), html.find("<title>"));
  const std::string style = between(html, "<style>", "</style>").substr(7);
  const Sha256 hash = sha256({reinterpret_cast<const std::uint8_t*>(style.data()), style.size()});
  EXPECT_EQ(policy[1].str(), "default-src 'none'; img-src data:; style-src 'sha256-" +
                                 base64({reinterpret_cast<const char*>(hash.data()), 32}) +
                                 "'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(test::count_of(html, "<style"), 1u);
  EXPECT_EQ(html.find(" style="), std::string::npos);
}

TEST(HtmlReport, EntriesInWalkOrderAtAnyThreadCount) {
  const HostileTree tree;
  const std::string one = between(tree.report_of(1), "<h2 class=\"findings\">", "<footer");
  const std::string eight = between(tree.report_of(8), "<h2 class=\"findings\">", "<footer");
  ASSERT_FALSE(one.empty());
  // The folders differ by name only; the entries are the same.
  EXPECT_EQ(std::regex_replace(eight, std::regex("out-8"), "out-1"), one);
  EXPECT_LT(one.find("onerror"), one.find("q&quot;uo"));
  EXPECT_LT(one.find("q&quot;uo"), one.find("zz-cut"));
}

// The case and the examiner head the first page, as text; the zone FAT's
// local times were read in is said only of a scan of images.
TEST(HtmlReport, TheFirstPageNamesTheCaseTheExaminerAndTheFatZone) {
  ReportFacts facts;
  facts.examiner = "<b>A. Examiner</b>";
  facts.case_id = "2027-\"01\"&x";
  facts.totals.fat_zone = {.name = "Europe/Berlin", .from = "--fat-timezone"};
  const std::string folders = report_opening(facts);
  EXPECT_NE(folders.find("<tr><th>Case</th><td>2027-&quot;01&quot;&amp;x</td></tr>"),
            std::string::npos)
      << folders;
  EXPECT_NE(folders.find("<tr><th>Examiner</th><td>&lt;b&gt;A. Examiner&lt;/b&gt;</td></tr>"),
            std::string::npos);
  EXPECT_EQ(folders.find("FAT local times"), std::string::npos);
  facts.images = {"disk.E01"};
  // In the words every output gives the zone.
  const std::string zone = fat_zone_text(facts.totals.fat_zone);
  ASSERT_NE(zone.find("Europe/Berlin"), std::string::npos);
  EXPECT_NE(report_opening(facts).find("<tr><th>FAT local times read as</th><td>" +
                                       html_escape(zone) + "</td></tr>"),
            std::string::npos);
  const std::string unnamed = report_opening({});
  EXPECT_EQ(unnamed.find("<th>Case</th>"), std::string::npos);
  EXPECT_EQ(unnamed.find("<th>Examiner</th>"), std::string::npos);
}

ScanRecord finding(std::string path, Plausibility plausibility, std::string known = {}) {
  ScanRecord record;
  record.path = std::move(path);
  record.header = {.signature = true, .bits_per_pixel = 24, .geometry = {.width = 64, .height = 8}};
  record.verdict = TriageVerdict::hidden;
  record.length = 4;
  record.data = {'a', 'b', 'c', 'd'};
  record.data_read = 4;
  record.opinion = SecondOpinion{.plausibility = plausibility, .payload_bytes = 4};
  record.known = std::move(known);
  return record;
}

// The page as the scan puts it together from its scratch files: `likely`
// findings first, then the others, then those in known sets under their
// own heading, then the paths not scanned; the index lists every finding
// in that order, each linking to its entry.
TEST(HtmlReport, TheIndexLinksEveryFindingAndKnownOnesComeLast) {
  const test::ScratchDir dir;
  std::vector<ScanRecord> records = {
      finding("known-likely.bmp", Plausibility::likely, "NSRL <modern>"),
      finding("cover.bmp", Plausibility::cover_like),
      finding("carrier.bmp", Plausibility::likely),
      refused_record("gone.bmp", "No such file or directory"),
      finding("known-cover.bmp", Plausibility::cover_like, "clean"),
      finding("undecided.bmp", Plausibility::undecided),
  };
  EvidenceOutputs outputs;
  EvidenceRequest request;
  request.report_path = dir.path_of("report.html");
  ASSERT_EQ(open_evidence(request, outputs), "");
  for (std::size_t i = 0; i < records.size(); ++i) {
    bool extraction_failed = false;
    append_report(outputs,
                  take_evidence(outputs, RecordNumber(i + 1), records[i], {}, extraction_failed));
  }
  ReportFacts facts;
  facts.totals.hidden = 5;
  facts.totals.known = 2;
  facts.totals.errors = 1;
  ASSERT_EQ(finish_evidence(outputs, facts), "");
  const std::string page = test::read_file(dir.path_of("report.html"));

  const std::string index = between(page, "<ol class=\"index\">", "</ol>");
  std::vector<std::string> links;
  const std::regex link("<li><a href=\"#([^\"]+)\">");
  for (auto it = std::sregex_iterator(index.begin(), index.end(), link);
       it != std::sregex_iterator(); ++it) {
    links.push_back((*it)[1].str());
  }
  std::vector<std::string> entries;
  const std::regex entry("<section class=\"finding\" id=\"([^\"]+)\">");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), entry);
       it != std::sregex_iterator(); ++it) {
    entries.push_back((*it)[1].str());
  }
  EXPECT_EQ(entries,
            (std::vector<std::string>{"record-3", "record-2", "record-6", "record-1", "record-5"}));
  EXPECT_EQ(links, entries);
  EXPECT_NE(index.find("known-likely.bmp</span></a>: record 1, hidden (likely), in the known set "
                       "<code>NSRL &lt;modern&gt;</code></li>"),
            std::string::npos)
      << index;
  EXPECT_LT(page.find("<a href=\"#index\">Index of findings</a>"), page.find("id=\"index\""));
  // The known ones under their heading, after every other finding and
  // before the paths not scanned.
  const std::size_t known = page.find("<h2 id=\"known\">Findings in known sets</h2>");
  ASSERT_NE(known, std::string::npos);
  EXPECT_LT(page.find("undecided.bmp</h3>"), known);
  EXPECT_LT(known, page.find("known-likely.bmp</h3>"));
  EXPECT_LT(page.find("known-cover.bmp</h3>"), page.find("<h2 id=\"errors\">"));
  EXPECT_LT(page.find("<h2 id=\"errors\">"), page.find("gone.bmp</td>"));
  EXPECT_NE(page.find("<tr><th>Known set</th><td>its digest is in <code>clean</code>"),
            std::string::npos);
  EXPECT_NE(page.find("<th>hidden, in known sets (listed apart)</th><td class=\"number\">2</td>"),
            std::string::npos);
  // A scan puts a finding whose file a --known set lists after one first
  // in walk order; with none in a set, there is no such heading.
  std::filesystem::create_directories(dir.path / "tree");
  const std::string listed = test::make_carrier({.width = 64, .height = 8}, "known");
  dir.write("tree/a-known.bmp", listed);
  dir.write("tree/b-new.bmp", test::make_carrier({.width = 64, .height = 8}, "new"));
  dir.write(
      "clean.txt",
      sha256_hex({reinterpret_cast<const std::uint8_t*>(listed.data()), listed.size()}) + "\n");
  for (const bool with_set : {true, false}) {
    const std::string path = dir.path_of(with_set ? "known.html" : "plain.html");
    std::vector<std::string> args = {"--report", path, dir.path_of("tree")};
    if (with_set) {
      args.insert(args.begin(), {"--known", dir.path_of("clean.txt")});
    }
    const test::ScanRun scan = test::scan_in_process(args);
    ASSERT_EQ(scan.status, EXIT_FOUND) << scan.err;
    const std::string scanned = test::read_file(path);
    const std::size_t heading = scanned.find("Findings in known sets</h2>");
    EXPECT_EQ(heading != std::string::npos, with_set);
    if (with_set) {
      EXPECT_LT(scanned.find("b-new.bmp</h3>"), heading);
      EXPECT_LT(heading, scanned.find("a-known.bmp</h3>"));
      EXPECT_NE(scanned.find("<th>Known set</th><td>its digest is in <code>clean.txt</code>"),
                std::string::npos)
          << scanned;
    }
  }
}

}  // namespace
}  // namespace vauldry::scan
