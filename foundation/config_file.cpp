/*
 * Reads the line-oriented configuration file into a DomainRoot, and creates that file for writing
 * with owner-only permissions. readConfigFile passes each line to startRecord, which recognises a
 * marker line and resets the line count. Any other line goes to handleLine, which acts on it by
 * its number within the current record. A Reader carries the current domain and account from one
 * record to the next, so key files, address lists, accounts and paths attach to whichever domain
 * and account came last. After reading, a default domain and default key files fill any gaps.
 */
#include "foundation/config_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/password_hash.h"
#include "foundation/path_permissions.h"
#include "foundation/settings_file.h"
#include "foundation/text_fields.h"
#include "platform/system.h"

namespace ornix {

namespace {

// The kinds of record a marker line can start; None ignores every line until the first marker.
enum class Record {
  None,
  Version,
  Domain,
  SlaveDomain,
  LegacyServer,
  KeyFile,
  BlockList,
  AllowList,
  AnonymousAccount,
  Account,
  Path,
};

struct MarkerRow {
  const char* marker;
  Record record;
};

// Both path markers lead to the same Path record, which attaches to the current account.
constexpr MarkerRow kMarkers[] = {
    {kMarkerVersion, Record::Version},
    {kMarkerDomain, Record::Domain},
    {kMarkerSlaveDomain, Record::SlaveDomain},
    {kMarkerLegacyServer, Record::LegacyServer},
    {kMarkerKeyFile, Record::KeyFile},
    {kMarkerBlockList, Record::BlockList},
    {kMarkerAllowList, Record::AllowList},
    {kMarkerAnonymousAccount, Record::AnonymousAccount},
    {kMarkerAnonymousPath, Record::Path},
    {kMarkerAccount, Record::Account},
    {kMarkerAccountPath, Record::Path},
};

// Everything one call of the reader keeps. The value buffers are not reset between
// records: a creating line uses whatever they hold.
struct Reader {
  DomainRoot* root = nullptr;
  uint32_t version = kConfigFileVersion;
  Domain* domain = nullptr;          // current domain
  Account* account = nullptr;        // current account
  bool createdDomain = false;        // by a domain or legacy server record
  Record record = Record::None;
  int line = 0;                      // line number within the record

  char domainName[kWideFieldSize] = {};
  char domainAddress[kWideFieldSize] = {};
  uint32_t domainPort = 0;
  int32_t domainProtocol = ProtocolFtpNoTls;
  char accountName[kFieldSize] = {};
  char accountPassword[kFieldSize] = {};
  char accountHome[kFieldSize] = {};
  int32_t keyType = 1;
  char keyPath[kFieldSize] = {};
  char permissionPath[kWideFieldSize] = {};

  // Wipes the password buffer, which can hold a plain password, when reading ends.
  ~Reader() {
    OPENSSL_cleanse(accountPassword, sizeof accountPassword);
  }
};

uint32_t decimal(const char* text) { return parseUnsigned32(text, 10); }
uint32_t hexadecimal(const char* text) { return parseUnsigned32(text, 16); }

// The stored message encodes line ends and blanks as kMessageLineEnd and kMessageBlank; once
// decoded, appendQueueLines stores one line per block and drops empty lines.
void appendMessage(ChunkQueue* queue, const char* text) {
  std::string lines(text);
  for (char& c : lines) {
    if (c == kMessageLineEnd) c = '\n';
    else if (c == kMessageBlank) c = ' ';
  }
  appendQueueLines(queue, lines.data(), static_cast<int>(lines.size()));
}

// Lines 5 to 12 of an account record (the anonymous account's continue the same way).
void accountLine(Reader& r, const char* text) {
  Account* a = r.account;
  if (!a) return;
  switch (r.line) {
    case 5: appendMessage(&a->message, text); break;
    case 7: a->carriedWords[1] = hexadecimal(text); break;
    case 8: a->carriedWords[0] = hexadecimal(text); break;
    case 9: a->timeout = decimal(text); break;
    case 10: a->connectionLimit = decimal(text); break;
    case 11: a->enabled = decimal(text) == 1 ? 1 : 0; break;
    case 12: copyFixedText(a->publicKeyFile, text); break;
    default: break;
  }
}

// Lines 1 to 5 shared by domain and slave records; true at line 5 (the creating line).
bool domainLine(Reader& r, const char* text) {
  switch (r.line) {
    case 1: copyFixedText(r.domainName, text); break;
    case 2: copyFixedText(r.domainAddress, text); break;
    case 3: r.domainPort = decimal(text); break;
    case 4: r.domainProtocol = static_cast<int32_t>(decimal(text)); break;
    case 5: return true;
    default: break;
  }
  return false;
}

void handleLine(Reader& r, char* text) {
  switch (r.record) {
    case Record::None:
      break;
    case Record::Version:
      if (r.line == 1) r.version = decimal(text);
      break;
    case Record::Domain:
      if (r.line <= 5) {
        if (domainLine(r, text)) {
          r.domain = addDomain(r.root, r.domainName, static_cast<int>(decimal(text)), r.domainAddress,
                               r.domainPort, r.domainProtocol);
          r.createdDomain = true;
        }
      } else if (r.domain) {
        switch (r.line) {
          case 6: r.domain->filterEnabled = decimal(text) == 1 ? 1 : 0; break;
          case 7: r.domain->filterMode = decimal(text) == 1 ? 1 : 0; break;
          case 8: setAccountKind(r.domain, static_cast<int>(decimal(text))); break;
          case 9: appendMessage(&r.domain->message, text); break;
          default: break;
        }
      }
      break;
    case Record::SlaveDomain:
      // A slave needs an earlier domain as its master; r.domain stays on the master, so the key
      // files, lists and accounts that follow belong to the master.
      if (r.domain && domainLine(r, text)) {
        Domain* slave = addDomain(r.root, r.domainName, static_cast<int>(decimal(text)), r.domainAddress,
                                  r.domainPort, r.domainProtocol);
        slave->isSlave = 1;
        slave->master = r.domain;
      }
      break;
    case Record::LegacyServer:
      if (r.line == 1) {
        r.domain = addDomain(r.root, kDefaultDomainName, 1, "", decimal(text), ProtocolFtp);
        r.createdDomain = true;
      }
      break;
    case Record::KeyFile:
      if (!r.domain) break;
      if (r.line == 1) r.keyType = static_cast<int32_t>(decimal(text));
      else if (r.line == 2) copyFixedText(r.keyPath, text);
      else if (r.line == 3) addKeyFile(r.domain, r.keyType, r.keyPath, text);
      break;
    case Record::BlockList:
      if (r.domain && r.line == 1) addBlockedAddress(r.domain, text);
      break;
    case Record::AllowList:
      if (r.domain && r.line == 1) addAllowedAddress(r.domain, text);
      break;
    case Record::AnonymousAccount:
      if (!r.domain || !r.account) break;
      if (r.line == 4) fillAccount(r.account, "", text, "", 0);
      else accountLine(r, text);
      break;
    case Record::Account:
      if (!r.domain) break;
      switch (r.line) {
        case 1: break;
        case 2: copyFixedText(r.accountName, text); break;
        case 3:
          copyFixedText(r.accountPassword, text);
          // Older files hold plain passwords: only their hash is kept.
          if (r.version == 1) hashPassword(r.accountPassword, static_cast<int>(strlen(r.accountPassword)));
          break;
        case 4:
          // The new account becomes current for the lines after it and for later Path records,
          // until another account is created or an anonymous marker replaces it.
          r.account = addAccount(r.domain, r.accountName, r.accountPassword, text, 0);
          break;
        default: accountLine(r, text); break;
      }
      break;
    case Record::Path:
      if (!r.account) break;
      if (r.line == 1) copyFixedText(r.permissionPath, text);
      else if (r.line == 2) addAccountPath(r.account, r.permissionPath, hexadecimal(text));
      break;
  }
}

// A marker line starts its record; the version, legacy and anonymous markers act at once.
bool startRecord(Reader& r, const char* text) {
  for (const MarkerRow& row : kMarkers) {
    // A line is a marker only when it equals one in full, and any line that does is always taken
    // as a marker, never as a value.
    if (strcmp(text, row.marker) != 0) continue;
    r.record = row.record;
    r.line = 0;
    if (row.record == Record::LegacyServer) r.version = 1;
    // Without a current domain r.account is left as it was, and handleLine then ignores the
    // anonymous record's lines.
    if (row.record == Record::AnonymousAccount && r.domain) r.account = &r.domain->anonymous;
    return true;
  }
  return false;
}

bool hasKeyType(const ListForm<KeyFileEntry>* list, int type) {
  for (const KeyFileEntry* e = list->first; e; e = e->next) {
    if (e->type == type) return true;
  }
  return false;
}

}  // namespace

// Each path is formed by appending a default file name to folder as given, with no separator
// added.
void addDefaultKeyFiles(DomainRoot* root, const char* folder) {
  std::string certificate = std::string(folder) + kDefaultCertificateFile;
  std::string rsa = std::string(folder) + kDefaultRsaHostKeyFile;
  std::string dsa = std::string(folder) + kDefaultDsaHostKeyFile;
  for (Domain* d = root->domains.first; d; d = d->next) {
    // A master precedes its slaves, so a slave finds its master's defaults.
    const ListForm<KeyFileEntry>* list = getKeyFileList(d);
    bool haveKey = hasKeyType(list, KeyTypeSslKey);
    bool haveCertificate = hasKeyType(list, KeyTypeSslCertificate);
    bool haveHostKey = hasKeyType(list, KeyTypeSshHost);
    // The certificate file's path serves for both the SSL key and the SSL certificate when either
    // is missing; with no SSH host key, both the RSA and the DSA defaults are added.
    if (!haveKey) addKeyFile(d, KeyTypeSslKey, certificate.c_str(), "");
    if (!haveCertificate) addKeyFile(d, KeyTypeSslCertificate, certificate.c_str(), "");
    if (!haveHostKey) {
      addKeyFile(d, KeyTypeSshHost, rsa.c_str(), "");
      addKeyFile(d, KeyTypeSshHost, dsa.c_str(), "");
    }
  }
}

int readConfigFile(DomainRoot* root, const char* path) {
  Reader r;
  r.root = root;
  BufferedFile file;
  // A null path becomes empty, which makes openFile fail, so the defaults below still apply.
  initBufferedFile(&file, path ? path : "");
  if (openFile(&file, FileModeRead) == 0) {
    std::vector<char> line(kConfigLineLimit + 1);
    while (readFileLine(&file, line.data(), kConfigLineLimit)) {
      if (startRecord(r, line.data())) continue;
      ++r.line;
      handleLine(r, line.data());
    }
    OPENSSL_cleanse(line.data(), line.size());  // it held pass phrases and perhaps passwords
    closeFile(&file);
  }
  // Always released, since initBufferedFile allocated the read-ahead buffer even when the open
  // failed.
  releaseBufferedFile(&file);
  // A file that was missing, unreadable, or held no domain or legacy record still yields one
  // default FTP domain, and slave records do not count; the result is 0 in every case.
  if (!r.createdDomain) addDomain(root, kDefaultDomainName, 1, "", kDefaultDomainPort, ProtocolFtp);
  addDefaultKeyFiles(root, plat::programFolder().c_str());
  return 0;
}

int moveConfigFile(const char* from, const char* to) {
  if (!from || !to || !plat::moveFile(from, to, true)) return 1;
  // The result is 0 only when both the move and setting kConfigFileMode on the destination
  // succeed.
  return ::chmod(plat::toNativePath(to).c_str(), kConfigFileMode) == 0 ? 0 : 1;
}

int createConfigFile(BufferedFile* file) {
  std::string path = plat::toNativePath(file->path);
  if (path.empty()) return -1;
  // An existing file is first moved to the backup name; if that move fails, nothing is created.
  if (plat::fileExists(path) && moveConfigFile(path.c_str(), (path + kBackupSuffix).c_str()) != 0) return -1;
  // Create the file owner-only before anything can open it, so no reader ever holds
  // a descriptor of a file that will take secrets.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigFileMode);
  // O_EXCL fails when the path already exists, and that failure is ignored: openFile below
  // truncates the file, and fchmod then sets kConfigFileMode whatever the umask or the earlier
  // mode.
  if (fd >= 0) ::close(fd);
  if (openFile(file, FileModeCreate) != 0) return -1;
  if (::fchmod(file->handle, kConfigFileMode) != 0) {
    closeFile(file);
    return -1;
  }
  // On success the file is left open for the caller to write.
  return 0;
}

}  // namespace ornix
