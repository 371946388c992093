#include "ssh/key_files.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace ornix {

namespace {

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
struct KeyRecordFree {
  void operator()(KeyRecord* record) const { keyRecordFree(record); }
};

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Past one options field (a blank inside double quotes does not end it; \" is
// passed over as a pair) and the blanks after it.
const char* skipOptions(const char* p) {
  bool quoted = false;
  while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
    if (p[0] == '\\' && p[1] == '"') {
      p += 2;
      continue;
    }
    if (*p == '"') quoted = !quoted;
    ++p;
  }
  return skipBlanks(p);
}

}  // namespace

int loadHostKeyFile(const char* path, SshSession* session, const char* passPhrase) {
  EVP_PKEY* key = nullptr;
  switch (loadPrivateKeyPem(path, passPhrase ? passPhrase : "", &key)) {
    case KeyLoadOk:
      break;
    case KeyLoadCannotOpen:
      sshLog(session, sshMessageTexts[kSshTextKeyFileNotOpened], LogLevelSshKeyLoad);
      return 1;
    case KeyLoadUnknownType:
      sshLog(session, sshMessageTexts[kSshTextUnknownKeyType], LogLevelSshKeyLoad);
      return 1;
    default:
      return 1;
  }
  // OpenSSL 3 keeps RSA blinding on for every private-key operation, so there is
  // nothing to switch on; the key reference moves into the node.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      appendHostKey(session, key, nullptr);
      return 0;
    case EVP_PKEY_DSA:
      appendHostKey(session, nullptr, key);
      return 0;
    default:
      EVP_PKEY_free(key);
      sshLog(session, sshMessageTexts[kSshTextUnknownKeyType], LogLevelSshKeyLoad);
      return 1;
  }
}

int matchAuthorizedKey(const KeyRecord* offered, const char* path) {
  if (!offered || !path) return 0;
  std::unique_ptr<FILE, FileClose> file(std::fopen(path, "r"));
  if (!file) return 0;
  std::unique_ptr<KeyRecord, KeyRecordFree> parsed(keyRecordNew(offered->kind));
  if (!parsed) return 0;
  char line[kKeyFileLinePiece + 1];
  while (std::fgets(line, sizeof line, file.get())) {
    line[std::strcspn(line, "\r\n")] = '\0';
    const char* p = skipBlanks(line);
    if (*p == '\0' || *p == '#') continue;
    const char* cursor = p;
    if (keyRecordParseText(parsed.get(), &cursor) != 1) {
      cursor = skipOptions(p);
      if (keyRecordParseText(parsed.get(), &cursor) != 1) continue;
    }
    if (keyRecordEqual(parsed.get(), offered) == 1) return 1;
  }
  return 0;
}

}  // namespace ornix
