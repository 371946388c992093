// The server's answer to the SSH engine's login questions, and the link that
// puts the SSH engine behind the connection layer.
//
// authenticateSshUser is the SshAuthCallback of every SSH session; its context
// is the Connection whose session asks. Results: 0 accepted, 1 refused, 2 later.
#pragma once

namespace ornix {

struct KeyRecord;

// Kind 110 (password) and 111 with query 0 (a public key whose signature the
// engine has verified) decide through authenticateUser and store the result
// (also none) in the connection's Session account; a machine account's check
// answers 2 (later) and gives the engine its answer when it is done. Kind 111
// with query 1 only answers whether the key would be accepted: no log line,
// nothing stored. Any other kind, or no connection: 1 at once, nothing touched.
int authenticateSshUser(void* context, int kind, const char* userName, const char* password, KeyRecord* key,
                        int query);

// 0 for an empty path, else 1 when the public-key file at path holds key.
int matchAccountKey(const char* publicKeyFile, KeyRecord* key);

// Fills the connection layer's SSH engine table and installs matchAccountKey
// as authenticateUser's key check. Call once at start-up, before any listener
// starts.
void registerSshEngine();

}  // namespace ornix
