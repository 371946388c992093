// The configuration file "ornixd.fsi" (and the older "ornixold.bot"): records of
// value lines after marker lines, read into the configuration model.
//
// The file holds password hashes and key pass phrases: every file this code creates
// or moves is left readable and writable by its owner only (kConfigFileMode).
#pragma once

#include <sys/types.h>

#include "foundation/buffered_file.h"
#include "foundation/config_model.h"

namespace ornix {

constexpr const char* kConfigFileName = "ornixd.fsi";
constexpr const char* kLegacyConfigFileName = "ornixold.bot";
constexpr const char* kBackupSuffix = ".bak";
constexpr int kConfigLineLimit = 8190;         // longer lines are cut; the rest reads as the next line
constexpr uint32_t kConfigFileVersion = 4;     // the version the writer writes
constexpr mode_t kConfigFileMode = 0600;

// Record markers, compared byte for byte with the whole line.
constexpr const char* kMarkerVersion = "INIVER+!~*#$";
constexpr const char* kMarkerDomain = "DOMOPT+!~*#$";
constexpr const char* kMarkerSlaveDomain = "SLVDOMOPT+!~*#$";
constexpr const char* kMarkerLegacyServer = "SRVROPT+!~*#$";
constexpr const char* kMarkerKeyFile = "DOMKEY+!~*#$";
constexpr const char* kMarkerBlockList = "BLKLIST+!~*#$";
constexpr const char* kMarkerAllowList = "ALWLIST+!~*#$";
constexpr const char* kMarkerAnonymousAccount = "ANONACCT+!~*#$";
constexpr const char* kMarkerAnonymousPath = "ANONACCPATH+!~*#$";
constexpr const char* kMarkerAccount = "REGACCT+!~*#$";
constexpr const char* kMarkerAccountPath = "ACCPATH+!~*#$";

// Message lines hold a multi-line text: 0x1D ends a text line, 0x1C reads as a blank.
constexpr char kMessageLineEnd = 0x1D;
constexpr char kMessageBlank = 0x1C;

// Name of the default domain, and the default key files below the program folder.
constexpr const char* kDefaultDomainName = "My FTP Server";
constexpr uint32_t kDefaultDomainPort = 21;
constexpr const char* kDefaultCertificateFile = "certs/ftps_sslcert.pem";
constexpr const char* kDefaultRsaHostKeyFile = "keys/sftp_rsahostkey.pem";
constexpr const char* kDefaultDsaHostKeyFile = "keys/sftp_dsahostkey.pem";

// Appends the file's domains to root (a fresh root), then the default domain when the
// file created none, then the default key files. Returns 0 in every case: a missing or
// unreadable file gives the defaults.
int readConfigFile(DomainRoot* root, const char* path);

// Adds the key files that each domain's list (its master's for a slave) lacks; folder
// is the program folder with its trailing "/". Used by readConfigFile.
void addDefaultKeyFiles(DomainRoot* root, const char* folder);

// Moves from over to (replacing it) and leaves it owner-only: 0, or 1 when from cannot be
// moved (nothing changes then) or the moved file's mode cannot be set.
int moveConfigFile(const char* from, const char* to);
// Opens file (its path set) as a new, empty, owner-only configuration file, after moving
// an existing file to the same name with ".bak" appended: 0, or -1 when the backup or the
// creation fails (a failed backup leaves the existing file in place and creates nothing).
int createConfigFile(BufferedFile* file);

}  // namespace ornix
