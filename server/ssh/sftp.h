// SFTP version 3 over an SSH channel: one length-prefixed request taken from the
// session's receive queue per call, performed on the file system under the
// account's home folder and path permissions, one length-prefixed reply appended
// to the send queue. Handles (open files and folders) live in the Session.
//
// Paths are resolved like FTP paths (server/ftp_paths.h): symbolic links are
// resolved for the permission lookup and for the operation, so a link grants only
// what its target's folder grants.
// Results: 0 = done, 1 = refused / not enough input, unless noted.
#pragma once

#include <cstdint>

#include "foundation/chunk_queue.h"
#include "server/engine/session.h"
#include "ssh/wire_buffer.h"

namespace ornix {

struct Connection;
struct Domain;
struct SshSession;

constexpr uint32_t kSftpMaxPacket = 0x40000;   // longest payload accepted or sent
constexpr uint32_t kSftpReadMax = 65536;       // bytes per READ reply
constexpr int kSftpDirSlice = 100;             // entries per READDIR reply
constexpr int kSftpMaxHandles = 1024;          // open handles per session
constexpr uint32_t kSftpServerVersion = 3;

enum SftpMessageType : uint8_t {
  SftpInit = 1, SftpVersion = 2, SftpOpen = 3, SftpClose = 4, SftpRead = 5, SftpWrite = 6,
  SftpLstat = 7, SftpFstat = 8, SftpSetstat = 9, SftpFsetstat = 10, SftpOpendir = 11,
  SftpReaddir = 12, SftpRemove = 13, SftpMkdir = 14, SftpRmdir = 15, SftpRealpath = 16,
  SftpStat = 17, SftpRename = 18,
  SftpStatus = 101, SftpHandleReply = 102, SftpData = 103, SftpName = 104, SftpAttrs = 105,
};

enum SftpStatusCode : uint32_t {
  SftpOk = 0, SftpEof = 1, SftpNoSuchFile = 2, SftpPermissionDenied = 3, SftpFailure = 4,
  SftpOpUnsupported = 8,
};

enum SftpHandleKind : int32_t { SftpKindFolder = 0, SftpKindFile = 1 };

// OPEN flags.
enum SftpOpenFlag : uint32_t {
  SftpOpenRead = 0x01, SftpOpenWrite = 0x02, SftpOpenAppend = 0x04, SftpOpenCreate = 0x08,
  SftpOpenTruncate = 0x10, SftpOpenExclusive = 0x20,
};

// Answers at most one whole packet of session->receiveQueue: 1 when none is queued
// yet (wait), 2 after one was answered (send), 3 when none can be taken and the
// connection's SshSession has an error set, or the packet cannot be parsed (close).
// domain (may be null) gives the log hook of the transfer lines; connection (may be
// null) the client's address text and its SshSession.
int handleSftpRequest(Session* session, Domain* domain, Connection* connection);

// 1 when fewer than 4 + the announced length bytes are queued; an announced length
// above kSftpMaxPacket is logged through ssh (when given), sets its error to
// SshErrPacketTooBig and gives 1 with the queue unchanged. 0: payload moved into packet.
int receiveSftpPacket(ChunkQueue* queue, WireBuffer* packet, SshSession* ssh);
// Appends the length and payload to queue: 0, or 1 (nothing queued) above kSftpMaxPacket.
int sendSftpPacket(WireBuffer* payload, ChunkQueue* queue);

// A new handle (kind file, id 0, closed file with its read-ahead) at the list's end.
SftpHandle* appendSftpHandle(ListForm<SftpHandle>* list);
void initSftpHandle(SftpHandle* handle);
// Closes the handle's file or folder, frees its buffer, unlinks and frees it; 1 for null.
int removeSftpHandle(ListForm<SftpHandle>* list, SftpHandle* handle);

}  // namespace ornix
