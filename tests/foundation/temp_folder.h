// Temporary folders for tests: one made on request, and a test fixture that has
// one of its own for each test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ornix::test {

// A new folder <temp>/ornix-<tag>-XXXXXX; empty when it could not be made.
inline std::string makeTempFolder(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string("ornix-") + tag + "-XXXXXX")).string();
  char* made = mkdtemp(templ.data());
  return made ? std::string(made) : std::string();
}

// A test with a temporary folder of its own, folder_; fixtures that add to SetUp or
// TearDown call these first and last.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeTempFolder("test");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
};

}  // namespace ornix::test
