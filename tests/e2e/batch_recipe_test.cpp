// The README's batch recipe, run exactly as it stands over a small tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// The fenced block that follows the batch recipe marker in the README.
std::string batch_recipe() {
  const std::string readme = test::read_file(VAULDRY_SOURCE_DIR "/README.md");
  const std::size_t marker = readme.find("<!-- batch recipe");
  const std::size_t open = readme.find("```sh\n", marker);
  const std::size_t close = readme.find("```\n", open + 6);
  // All three results need the check: when open is npos, open + 6 wraps round to 5 and the search
  // for the closing fence may still succeed. The 6 is the length of the opening fence with its
  // newline. An empty result then fails the caller's first assertion.
  if (marker == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return {};
  }
  return readme.substr(open + 6, close - open - 6);
}

std::string carrier() {
  const test::BmpLayout layout{.width = 100, .height = 50};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, "HELLO");
  return picture;
}

TEST(BatchRecipe, PrintsOneLinePerPictureWhateverTheNames) {
  const std::string recipe = batch_recipe();
  ASSERT_NE(recipe.find("find evidence"), std::string::npos) << recipe;
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "evidence" / "sub dir");
  // With every bit set, the length field reads as 4294967295, far above the capacity, so this
  // picture gives the refusal line while the recipe still ends with status 0.
  dir.write("evidence/plain.bmp", test::make_flat_bmp({.width = 80, .height = 60}, 0xFF));
  dir.write("evidence/with space.bmp", carrier());
  const bool newline_names = !test::detector_is_windows_build();  // Windows has none
  if (newline_names) {
    dir.write("evidence/sub dir/new\nline.bmp", carrier());
  } else {
    dir.write("evidence/sub dir/new line.bmp", carrier());
  }
  // The upper-case extension has to be matched as well, whereas notes.txt below must add no line
  // to the output.
  dir.write("evidence/UPPER.BMP", carrier());
  dir.write("evidence/notes.txt", "not a picture, and not a .bmp name");
  const std::string script = dir.write("recipe.sh", recipe);

  // $1 is the detector; the recipe finds it on PATH under its own name.
  const test::ToolRun run = test::run_shell(
      "cd \"$2\" && PATH=\"$(dirname \"$1\"):$PATH\" && . \"$3\"", {dir.path.string(), script});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = test::split_lines(run.out);
  // The order in which a directory walk meets files is not fixed, so both lists are sorted before
  // they are compared.
  std::sort(lines.begin(), lines.end());
  const std::string fits = "\tlength of embedded data: 5";
  // Names are expected in the quoted form of bash's printf %q: a backslash before each space, and
  // $'...' with \n for a line feed. That keeps a name containing a newline on one output line, so
  // splitting the output still gives one entry per picture.
  std::vector<std::string> expected = {
      (newline_names ? "$'evidence/sub dir/new\\nline.bmp'" : "evidence/sub\\ dir/new\\ line.bmp") +
          fits,
      "evidence/UPPER.BMP" + fits,
      "evidence/plain.bmp\tFile does not contain any vauldry hidden data. "
      "(length exceeds capacity: 4294967295 > 2392)",
      "evidence/with\\ space.bmp" + fits,
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << run.out;
}

}  // namespace
}  // namespace vauldry
