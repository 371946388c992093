// Facts about the running program: platform road, program folder, settings.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace plat {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The constructor saves the variable's current value before changing it, so the destructor can
  // restore it. A null value unsets the variable, which lets the tables below test "unset" and
  // "empty" as separate cases.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) saved_ = old, hadValue_ = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the variable to its earlier state: the saved value if there was one, otherwise
  // removes it. Later tests then see the environment they started with.
  ~ScopedEnv() {
    if (hadValue_)
      ::setenv(name_, saved_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool hadValue_ = false;
};

TEST(SystemTest, PlatformIdFollowsTheSetting) {
  struct Case {
    const char* value;
    PlatformId expected;
  };
  // The match ignores case but not extra text: "9X" gives Win9x, while "9x " (trailing space) and
  // "95" fall back to Nt, the same as unset or empty.
  const Case cases[] = {
      {nullptr, PlatformId::Nt}, {"", PlatformId::Nt},        {"9x", PlatformId::Win9x},
      {"9X", PlatformId::Win9x}, {"nt", PlatformId::Nt},      {"9x ", PlatformId::Nt},
      {"95", PlatformId::Nt},
  };
  for (const Case& c : cases) {
    // A new ScopedEnv is made and destroyed on each pass, so every case starts from the original
    // setting.
    ScopedEnv env("ORNIX_PLATFORM", c.value);
    EXPECT_EQ(platformId(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(SystemTest, ProgramPathAndFolderNameThisTestProgram) {
  // Test programs are built into the tests folder of the build tree.
  char real[PATH_MAX];
  // realpath resolves links and dots, so the comparison still holds when the build folder is
  // reached through a symbolic link.
  ASSERT_NE(::realpath(ORNIX_BINARY_DIR "/tests", real), nullptr);
  const std::string folder = std::string(real) + "/";

  EXPECT_EQ(programFolder(), folder);
  // The expected file name is this test program's own build name, so renaming the target changes
  // this expectation.
  EXPECT_EQ(programPath(), folder + "platform_system_test");
}

TEST(SystemTest, EnvironmentSettingFallsBackWhenUnsetOrEmpty) {
  const char* name = "ORNIX_SYSTEM_TEST_SETTING";
  {
    ScopedEnv env(name, nullptr);
    EXPECT_EQ(environmentSetting(name, "fallback"), "fallback");
  }
  {
    ScopedEnv env(name, "");
    EXPECT_EQ(environmentSetting(name, "fallback"), "fallback");
  }
  {
    ScopedEnv env(name, "/var/lib/ornix");
    EXPECT_EQ(environmentSetting(name, "fallback"), "/var/lib/ornix");
  }
}

}  // namespace
}  // namespace plat
