// The shared test images that no Debian tool makes, beside the project
// (../shared/fixtures; its README says what each holds). Tests that use
// one say so when they skip for want of it.
#pragma once

#include <filesystem>
#include <string>

namespace vauldry::test {

inline std::filesystem::path shared_fixture(const std::string& name) {
  return std::filesystem::path(VAULDRY_SOURCE_DIR).parent_path() / "shared" / "fixtures" / name;
}

}  // namespace vauldry::test
