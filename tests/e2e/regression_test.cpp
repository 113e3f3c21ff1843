// Every file of tests/regressions through the real executable: status 0,
// nothing on standard error, and a report of the right shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/report_shape.h"
#include "support/run_tool.h"

namespace vauldry {
namespace {

// Returns bare file names, without descending into subdirectories. They are sorted because
// directory_iterator gives no fixed order and the test order should not vary between machines.
std::vector<std::string> regression_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VAULDRY_REGRESSIONS_DIR)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class RegressionFile : public testing::TestWithParam<std::string> {};

TEST_P(RegressionFile, RunsCleanWithAWellShapedReport) {
  const std::string path = std::string(VAULDRY_REGRESSIONS_DIR) + "/" + GetParam();
  const test::ToolRun run = test::run_detector_process({path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string named = "Analysing file " + path + "\n";
  const std::size_t at = run.out.find(named);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(test::report_shape_fault(run.out.substr(at + named.size())), "") << run.out;
}

// GoogleTest accepts only letters, digits and underscores in these names, so "a-b.bmp" becomes
// "a_b_bmp". The results must also be distinct: a file named "a_b.bmp" beside it would give the
// same name twice.
std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Regressions, RegressionFile, testing::ValuesIn(regression_files()),
                         test_name);

// An empty directory would leave RegressionFile with no cases that could fail, so a minimum count
// is checked separately.
TEST(RegressionSet, IsNotEmpty) {
  EXPECT_GE(regression_files().size(), 20u);
}

}  // namespace
}  // namespace vauldry
