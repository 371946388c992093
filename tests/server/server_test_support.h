// Helpers shared by the server's tests: an account's password hash, a temporary folder
// that is the current folder while it lives, and the key files of a TLS listener.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/config_model.h"
#include "foundation/password_hash.h"

namespace ornix::test_support {

// The configuration file's salted hash of password.
inline std::string hashOf(const char* password) {
  char hash[kPasswordHashBufferSize] = {};
  snprintf(hash, sizeof hash, "%s", password);
  EXPECT_EQ(hashPassword(hash, static_cast<int>(strlen(password))), kPasswordHashLength);
  return hash;
}

// A folder <temp>/<name>_<pid> whose subfolder sub (itself when empty) is the current
// folder for the object's life; afterwards the old current folder is back and the
// folder is removed with everything in it.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& name, const std::string& sub = "")
      : root_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))),
        path_(sub.empty() ? root_ : root_ / sub),
        previous_(std::filesystem::current_path()) {
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~CurrentFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_, path_, previous_;
};

// Adds the private key folder/key.pem and the certificate folder/cert.pem to a TLS
// listener's key files.
inline void addTlsKeyFiles(ListForm<KeyFileEntry>* keyFiles, const std::filesystem::path& folder) {
  KeyFileEntry* key = appendKeyFileEntry(keyFiles);
  key->type = KeyTypeSslKey;
  std::snprintf(key->path, sizeof key->path, "%s", (folder / "key.pem").c_str());
  KeyFileEntry* certificate = appendKeyFileEntry(keyFiles);
  certificate->type = KeyTypeSslCertificate;
  std::snprintf(certificate->path, sizeof certificate->path, "%s", (folder / "cert.pem").c_str());
}

}  // namespace ornix::test_support
