// The SSH engine's two file readers: a host private key (RSA or DSA, PEM,
// optionally protected by a pass phrase) into a session's host-key list, and
// the lookup of a client's offered public key in an account's public-key file
// (OpenSSH authorized_keys lines: "[options] type base64 [comment]").
#pragma once

#include "ssh/key_record.h"
#include "ssh/ssh_session.h"

namespace ornix {

constexpr int kKeyFileLinePiece = 8191;  // characters of a public-key file line examined at a time

// Loads one host key and appends a node carrying it: 0 loaded, 1 nothing
// loaded (a file that cannot be opened or holds an unusable key type logs at
// level 102; an unreadable key or wrong pass phrase logs nothing). The pass
// phrase is given directly (empty for an unencrypted key), never prompted for.
int loadHostKeyFile(const char* path, SshSession* session, const char* passPhrase);

// 1 when a line of the text file at path holds a key equal to offered, else 0
// (also when the file cannot be opened). Options before a key are skipped, not applied.
int matchAuthorizedKey(const KeyRecord* offered, const char* path);

}  // namespace ornix
