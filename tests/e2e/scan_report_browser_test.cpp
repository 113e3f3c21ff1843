// The HTML report in a real browser: headless Chromium loads it from disk
// and gives the document it built. The findings are there with their
// pictures, hostile names are text, no element came from a name, and the
// page's policy blocked nothing of the page's own. Printed, the findings
// go two to a page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// $VAULDRY_CHROMIUM, else Debian's. Continuous integration sets
// VAULDRY_REQUIRE_BROWSER=1, so a missing browser fails there instead of
// skipping.
std::string chromium_path() {
  const char* named = std::getenv("VAULDRY_CHROMIUM");
  return named != nullptr ? named : "/usr/bin/chromium";
}

bool browser_required() {
  const char* required = std::getenv("VAULDRY_REQUIRE_BROWSER");
  return required != nullptr && std::string(required) == "1";
}

// Skips a test where no report is written (the Windows build) or no
// browser is installed; fails it where CI requires the browser.
#define SKIP_WITHOUT_A_BROWSER()                                                                \
  do {                                                                                          \
    if (test::detector_is_windows_build()) {                                                    \
      GTEST_SKIP() << "the Windows build has no --report";                                      \
    }                                                                                           \
    if (!std::filesystem::exists(chromium_path())) {                                            \
      if (browser_required()) {                                                                 \
        FAIL() << "no browser at " << chromium_path();                                          \
      }                                                                                         \
      GTEST_SKIP() << "no browser at " << chromium_path() << " (scripts/install-deps.sh --ci)"; \
    }                                                                                           \
  } while (false)

std::string carrier(const std::string& message, std::int32_t width = 64) {
  return test::make_carrier({.width = width, .height = 8}, message);
}

TEST(ScanReportInABrowser, FindingsShowAndHostileNamesStayText) {
  SKIP_WITHOUT_A_BROWSER();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree/</td><script>alert(1)<");
  dir.write("tree/<img src=x onerror=alert(1)>.bmp", carrier("first"));
  dir.write("tree/</td><script>alert(1)</script>.bmp", carrier("<script>alert(2)</script>", 200));
  dir.write("tree/plain.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0xFF));
  dir.write("tree/<style>*{display:none}.bmp", carrier("third"));  // never closed
  const std::string report = dir.path_of("report.html");
  const test::ToolRun scan = test::run_scanner_process(
      {"--report", report, dir.path_of("tree"), dir.path_of("<iframe src=x>")});
  ASSERT_EQ(scan.status, 1) << scan.err;

  const test::ToolRun browser =
      test::run_process({chromium_path(), "--headless", "--no-sandbox", "--disable-gpu",
                         "--user-data-dir=" + dir.path_of("profile"), "--enable-logging=stderr",
                         "--v=0", "--dump-dom", "file://" + report});
  ASSERT_EQ(browser.status, 0) << browser.err;
  const std::string& dom = browser.out;

  // The findings, each with its thumbnail and strip, embedded.
  EXPECT_EQ(test::count_of(dom, "<section class=\"finding\""), 3u) << dom;
  EXPECT_EQ(test::count_of(dom, "<img class=\"thumbnail\" src=\"data:image/png;base64,"), 3u);
  EXPECT_EQ(test::count_of(dom, "<img class=\"strip\" src=\"data:image/png;base64,"), 3u);
  EXPECT_EQ(test::count_of(dom, "<img "), 6u);
  // Each finding's case facts: its times and digests, and the command line.
  EXPECT_EQ(test::count_of(dom, "<tr><th>Modified</th><td><time>"), 3u);
  EXPECT_EQ(test::count_of(dom, "<tr><th>File SHA-256</th><td><code>"), 3u);
  EXPECT_EQ(test::count_of(dom, "<tr><th>Command line</th>"), 1u);
  // Hostile names and previews as text.
  EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;.bmp"), std::string::npos);
  EXPECT_NE(dom.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;.bmp"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(dom.find("&lt;style&gt;*{display:none}.bmp"), std::string::npos);
  EXPECT_NE(dom.find("&lt;iframe src=x&gt;</td><td>No such file or directory"), std::string::npos);
  // Every element the browser built is one the report writes.
  const std::set<std::string> ours = {
      "html",   "head", "meta",    "title",  "style",      "body", "header", "h1",
      "h2",     "h3",   "p",       "table",  "tbody",      "tr",   "th",     "td",
      "div",    "span", "section", "figure", "figcaption", "img",  "pre",    "code",
      "footer", "time", "strong",  "nav",    "a",          "ol",   "li"};
  const std::regex tag("<([a-zA-Z][a-zA-Z0-9-]*)");
  std::set<std::string> built;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator();
       ++it) {
    built.insert((*it)[1].str());
  }
  for (const std::string& element : built) {
    EXPECT_TRUE(ours.count(element) == 1) << "an element the report never writes: " << element;
  }
  EXPECT_EQ(test::count_of(dom, "<style"), 1u);
  // The policy let the page's own style sheet and pictures through.
  EXPECT_EQ(browser.err.find("Content Security Policy"), std::string::npos) << browser.err;
}

// Printed, the scan's facts and the index take the first page, then the
// findings go two to an A4 page, each whole, and the paths not scanned
// follow on a page of their own: four findings make four pages. Entries of
// more than half a page would make more; entries a third of a page high,
// as these are, would go three to a page without the break after every
// second, and make three.
TEST(ScanReportInABrowser, PrintedFindingsGoTwoToAPage) {
  SKIP_WITHOUT_A_BROWSER();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  for (const char* name : {"first.bmp", "second.bmp", "third.bmp", "fourth.bmp"}) {
    dir.write(std::string("tree/") + name,
              test::make_carrier({.width = 320, .height = 240}, std::string(name) + " message"));
  }
  const std::string report = dir.path_of("report.html");
  const test::ToolRun scan = test::run_scanner_process(
      {"-q", "--report", report, dir.path_of("tree"), dir.path_of("gone.bmp")});
  ASSERT_EQ(scan.status, 1) << scan.err;
  const std::string pdf = dir.path_of("report.pdf");
  const test::ToolRun browser =
      test::run_process({"/usr/bin/timeout", "120", chromium_path(), "--headless", "--no-sandbox",
                         "--disable-gpu", "--user-data-dir=" + dir.path_of("profile"),
                         "--no-pdf-header-footer", "--print-to-pdf=" + pdf, "file://" + report});
  ASSERT_EQ(browser.status, 0) << browser.err;
  const std::string printed = test::read_file(pdf);
  // Each page is an object of type /Page (the tree's nodes are /Pages).
  const std::regex page("/Type\\s*/Page[^s]");
  EXPECT_EQ(std::distance(std::sregex_iterator(printed.begin(), printed.end(), page),
                          std::sregex_iterator()),
            4);
}

}  // namespace
}  // namespace vauldry
