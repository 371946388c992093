// Helpers for tests of system-account logons: the parent finds pam_wrapper, nss_wrapper
// and pam_matrix, builds a fake passwd, group and password world in a folder, then runs
// the current test again in a child with the wrappers preloaded, bounded in time; the
// child knows it is the child by the world variable it inherits.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ornix::test {

constexpr int kWrappedChildSeconds = 60;  // a wrapped test that runs longer fails

// Writes text to path, replacing what was there; a failed write fails the test.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The path of a shared library in the usual library folders; empty when there is none.
inline std::string findLibrary(const char* name) {
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return std::string();
}

struct PamWrappers {
  std::string pam, nss, matrix;  // libpam_wrapper.so, libnss_wrapper.so, the pam_matrix module
  bool found() const { return !pam.empty() && !nss.empty() && !matrix.empty(); }
};

inline PamWrappers findPamWrappers() {
  return {findLibrary("libpam_wrapper.so"), findLibrary("libnss_wrapper.so"), findLibrary("pam_wrapper/pam_matrix.so")};
}
constexpr const char* kPamWrappersNeeded =
    "pam_wrapper and nss_wrapper are needed (packages libpam-wrapper, libnss-wrapper)";

// Runs the current test again in a child process with the wrappers preloaded and the world
// folder's passwd, group and services/ in use, world in worldVariable; waits for it at most
// kWrappedChildSeconds. A child that fails or does not end in time fails the test. The child
// starts without ORNIX_PAM_SERVICE, so it uses the default service unless it sets one.
inline void runTestWrapped(const PamWrappers& wrappers, const std::string& world, const char* worldVariable) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  std::vector<std::string> env;
  std::string preload = wrappers.pam + ":" + wrappers.nss;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("LD_PRELOAD=", 0) == 0) preload += ":" + entry.substr(11);
    else if (entry.rfind("ASAN_OPTIONS=", 0) != 0 && entry.rfind("ORNIX_PAM_SERVICE=", 0) != 0) env.push_back(entry);
  }
  const char* asan = getenv("ASAN_OPTIONS");
  // The wrappers come before the sanitizer runtime in the library list, which it accepts
  // once told; deep binding in pam_wrapper would hide the sanitizer's interceptors.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("PAM_WRAPPER=1");
  env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");  // the name pam_wrapper 1.1.4 reads
  env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back("PAM_WRAPPER_SERVICE_DIR=" + world + "/services");
  env.push_back("NSS_WRAPPER_PASSWD=" + world + "/passwd");
  env.push_back("NSS_WRAPPER_GROUP=" + world + "/group");
  env.push_back(std::string(worldVariable) + "=" + world);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0) << "fork failed";
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWrappedChildSeconds);
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the wrapped test did not end in time";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wrapped test failed, status " << status;
}

}  // namespace ornix::test
