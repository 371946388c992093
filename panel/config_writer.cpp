#include "panel/config_writer.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/buffered_file.h"
#include "foundation/config_file.h"
#include "panel/file_replacement.h"
#include "platform/file.h"

namespace ornix {

namespace {

// A one-line value may hold none of the characters that end or split a line.
bool writable(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == kMessageBlank || c == kMessageLineEnd) return false;
  }
  return true;
}

// The lines of the file, collected whole before anything touches the disk so
// that an unwritable value refuses the write without side effects.
class Lines {
 public:
  ~Lines() {
    // They held password hashes and key pass phrases.
    for (std::string& line : lines_) OPENSSL_cleanse(line.data(), line.size());
  }

  void marker(const char* text) { lines_.emplace_back(text); }

  template <size_t N>
  void text(const char (&field)[N]) {
    add(std::string(field, strnlen(field, N)));
  }
  void text(const std::string& value) { add(value); }

  // Numbers are stored as their unsigned 32-bit value.
  void decimal(int64_t value) { number("%" PRIu32, value); }
  void hexadecimal(int64_t value) { number("%" PRIx32, value); }

  void message(const ChunkQueue& queue) {
    for (const QueueChunk* c = queue.chunks.first; c; c = c->next)
      if (!writable(c->data, static_cast<size_t>(c->used))) ok_ = false;
    lines_.push_back(buildMessageLine(&queue));
  }

  bool ok() const { return ok_; }
  const std::vector<std::string>& all() const { return lines_; }

 private:
  void add(std::string value) {
    if (!writable(value.data(), value.size())) ok_ = false;
    lines_.push_back(std::move(value));
  }
  void number(const char* format, int64_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, format, static_cast<uint32_t>(value));
    lines_.emplace_back(digits);
  }

  std::vector<std::string> lines_;
  bool ok_ = true;
};

void addAccount(Lines& out, const Account& account, bool anonymous) {
  out.marker(anonymous ? kMarkerAnonymousAccount : kMarkerAccount);
  out.text("");                                           // 1
  if (anonymous) {
    out.text("");                                         // 2
    out.text("");                                         // 3
  } else {
    out.text(account.name);                               // 2
    out.text(account.password);                           // 3
  }
  out.text(account.home);                                 // 4
  out.message(account.message);                           // 5
  out.text("");                                           // 6
  out.hexadecimal(account.carriedWords[1]);               // 7
  out.hexadecimal(account.carriedWords[0]);               // 8
  out.decimal(account.timeout);                           // 9
  out.decimal(account.connectionLimit);                   // 10
  out.decimal(account.enabled);                           // 11
  out.text(account.publicKeyFile);                        // 12
  for (const PathPermissionEntry* e = account.tree.entries.first; e; e = e->next) {
    if (e->path.empty()) continue;
    out.marker(anonymous ? kMarkerAnonymousPath : kMarkerAccountPath);
    out.text(e->path);
    out.hexadecimal(e->flags);
  }
}

void addDomain(Lines& out, const Domain& d) {
  out.marker(d.isSlave ? kMarkerSlaveDomain : kMarkerDomain);
  out.text(d.name);
  out.text(d.listenAddress);
  out.decimal(d.port);
  out.decimal(d.protocol);
  out.decimal(d.enabled);
  // A slave shares everything else with its master.
  if (d.isSlave) return;
  out.decimal(d.filterEnabled);
  out.decimal(d.filterMode);
  out.decimal(d.accountKind);
  out.message(d.message);
  for (const KeyFileEntry* k = d.keyFiles.first; k; k = k->next) {
    out.marker(kMarkerKeyFile);
    out.decimal(k->type);
    out.text(k->path);
    out.text(k->passPhrase);
  }
  for (const AddressPattern* p = d.blockList.first; p; p = p->next) {
    out.marker(kMarkerBlockList);
    out.text(p->pattern);
  }
  for (const AddressPattern* p = d.allowList.first; p; p = p->next) {
    out.marker(kMarkerAllowList);
    out.text(p->pattern);
  }
  addAccount(out, d.anonymous, true);
  for (const Account* a = d.accounts.first; a; a = a->next) addAccount(out, *a, false);
}

}  // namespace

bool isConfigTextWritable(const char* text) { return text && writable(text, std::strlen(text)); }

std::string buildMessageLine(const ChunkQueue* queue) {
  std::string line;
  int room = kMessageLineRoom;
  for (const QueueChunk* c = queue->chunks.first; c; c = c->next) {
    if (c->used + 1 >= room) continue;
    line.append(c->data, static_cast<size_t>(c->used));
    line.push_back(kMessageLineEnd);
    room -= c->used + 1;
  }
  return line;
}

int writeConfigFile(const char* path, const ListForm<Domain>* domains) {
  if (!path || !domains || path[0] == 0) return 1;
  const std::string target = plat::toNativePath(path);
  const std::string temp = target + kReplacementTempSuffix;
  const std::string backup = target + kBackupSuffix;
  if (backup.size() >= static_cast<size_t>(kFilePathSize)) return 1;
  // A folder at path is no configuration file: it must not be moved aside as the backup.
  uint32_t attributes = plat::getFileAttributes(target);
  if (attributes != plat::kInvalidFileAttributes && (attributes & plat::kFileAttributeDirectory)) return 1;

  Lines lines;
  lines.marker(kMarkerVersion);
  lines.decimal(kConfigFileVersion);
  for (const Domain* d = domains->first; d; d = d->next) addDomain(lines, *d);
  if (!lines.ok()) return 1;

  // A temporary file left by an interrupted write goes; anything else in its
  // place (a folder) stops the write rather than being moved aside.
  if (plat::getFileAttributes(temp) != plat::kInvalidFileAttributes && !plat::deleteFile(temp)) return 1;
  BufferedFile file;
  initBufferedFile(&file, temp.c_str());
  bool ok = createConfigFile(&file) == 0 && writeLinesAndClose(&file, lines.all().data(), lines.all().size());
  releaseBufferedFile(&file);
  if (!ok) {
    plat::deleteFile(temp);
    return 1;
  }

  // The backup holds password hashes too: owner-only.
  return replaceWithBackup(temp, target, backup, true);
}

}  // namespace ornix
