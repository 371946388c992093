// The per-connection SSH object (server role only): four byte queues that
// keep socket I/O apart from protocol work, the transport records of the
// packet layer and the key exchange, the shared host keys, the channels and
// the login callback. All protocol work runs inside sshServerStep, which every
// entry point runs before it hands data out; a step never blocks.
//
// Results: entry points return byte counts (0 = nothing); helpers 0 for
// success, 1 for failure, unless stated. One thread at a time per session;
// host keys are shared between sessions through their (atomic) reference counts.
#pragma once

#include <cstdint>

#include <openssl/evp.h>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/list_form.h"
#include "foundation/log_writer.h"
#include "ssh/compression.h"
#include "ssh/diffie_hellman.h"
#include "ssh/key_exchange.h"
#include "ssh/packet_layer.h"
#include "ssh/peer_compat.h"
#include "ssh/random_stream.h"

namespace ornix {

constexpr int kSshIdTextSize = 391;                          // identification fields (390 characters)
constexpr const char* kSshServerIdentification = "SSH-2.0-OrnixSSH_1.0";
constexpr int kSshIoSlice = 8192;                            // what subsystem 2 moves per call

// The session's own log levels; the log writer tags all three "ERROR:".
enum SshLogLevel {
  LogLevelSshPeerText = 101,  // a text line the client sent before its identification line
  LogLevelSshKeyLoad = 102,   // a host key file could not be used
  LogLevelSshError = 103,     // session errors
};

enum SshSessionMode : int32_t { SshModeNone = 0, SshModeShell = 1, SshModeSftp = 2 };

enum SshServerState : int32_t {
  SshStateSendVersion = 1,
  SshStateClosed = 2,
  SshStateReadVersion = 101,
  SshStateKexInit = 102,
  SshStateSkipGuess = 103,
  SshStateKexReply = 104,
  SshStateGexInit = 105,
  SshStateNewKeys = 106,
  SshStateService = 107,
  SshStateUserAuth = 108,
  SshStateSession = 109,
  SshStateUserAuthWait = 110,  // a login request's answer comes later (sshAnswerUserAuth)
};

enum SshError : int32_t {
  SshErrNone = 0,
  SshErrProtocol = 4,
  SshErrClientIdTooLong = 6,
  SshErrClientIdFormat = 7,
  SshErrClientTooOld = 8,
  SshErrProbe = 9,
  SshErrScan = 10,
  SshErrNoHostKey = 14,
  SshErrPacketTooBig = 15,
};
// Texts for SshError values and the key-load texts (index = value, 1..15; unused ones empty).
constexpr int kSshMessageTextCount = 16;
extern const char* const sshMessageTexts[kSshMessageTextCount];
constexpr int kSshTextBlindingFailed = 11;
constexpr int kSshTextUnknownKeyType = 12;
constexpr int kSshTextKeyFileNotOpened = 13;

// Kinds of login question put to the SshAuthCallback (foundation/config_model.h).
enum SshAuthKind { SshAuthPassword = 110, SshAuthPublicKey = 111 };
// The callback's answers: accepted, refused, or decided later (sshAnswerUserAuth gives it;
// the session takes no further message until then).
enum SshAuthVerdict { SshAuthAccepted = 0, SshAuthRefused = 1, SshAuthLater = 2 };

// One host key; a node carries exactly one of the two (one reference each).
struct HostKeyNode {
  EVP_PKEY* rsa = nullptr;
  EVP_PKEY* dsa = nullptr;
  HostKeyNode* prev = nullptr;
  HostKeyNode* next = nullptr;
};

// A channel of the channel layer; defined there. The session only keeps the list.
struct SessionChannel;
struct ChannelNode {
  SessionChannel* channel = nullptr;
  ChannelNode* prev = nullptr;
  ChannelNode* next = nullptr;
};

struct SshSession {
  ChunkQueue transportIn;     // socket bytes not yet taken by the packet layer
  ChunkQueue channelDataIn;   // the client's channel payload, for subsystem 2
  ChunkQueue channelDataOut;  // subsystem 2's bytes for the open channel
  ChunkQueue transportOut;    // identification line, then sealed packets, for the socket
  LogCallback logCallback = nullptr;
  uintptr_t logUserData = 0;
  char ownId[kSshIdTextSize] = {};
  char peerId[kSshIdTextSize] = {};
  int32_t state = SshStateSendVersion;
  int32_t error = SshErrNone;
  int32_t mode = SshModeNone;
  int32_t compression = 1;    // never cleared: "zlib" is proposed first
  PacketState packets;
  CompressionState compressionState;
  PeerCompat compat;
  DerivedKeySlots derived;
  CryptoScratch scratch;
  KexContext* kex = nullptr;  // none until the client's identification line is accepted
  KexProposal proposal;
  int32_t userAuthRequests = 0;
  int32_t authenticated = 0;
  int32_t rekeying = 0;         // a key re-exchange started by the client runs
  int32_t peerTextLines = 0;    // lines before the client's identification line
  int32_t peerTextBytes = 0;
  DhGroup* gexGroup = nullptr;  // group-exchange parameters
  int32_t gexN = 0;
  int32_t gexMinimum = 0;
  int32_t gexMaximum = 0;
  int32_t gexRequestType = 0;   // 30 (old form) or 34
  ListForm<HostKeyNode> hostKeys;
  ListForm<ChannelNode> channels;
  SshAuthCallback authCallback = nullptr;
  void* authContext = nullptr;  // the Connection
  PacketLinks links{&packets, &compressionState, &compat, &derived, &scratch};

  SshSession() = default;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession();  // sshSessionRelease (safe after an explicit release)
};

// The name-lists a session starts with, in KEXINIT order.
extern const char* const defaultProposal[kKexProposalCount];

// Builds the empty session: queues empty, state 1, default proposal, no keys,
// no callback. The first call in the process sets up OpenSSL's algorithms.
void sshSessionInit(SshSession* session, LogCallback callback, uintptr_t userData);
// Releases everything inside the session (the session's own memory stays);
// host keys drop this session's references. A second call is a no-op.
void sshSessionRelease(SshSession* session);

// Appends n received socket bytes to transportIn and runs a step; 0.
int sshFeedReceived(SshSession* session, const void* bytes, int n);
// Runs a step, then takes up to max bytes of the client's channel payload; bytes taken.
int sshReadChannelData(SshSession* session, void* buffer, int max);
// Runs a step, then takes up to max bytes for the socket; bytes taken.
int sshReadTransportOutput(SshSession* session, void* buffer, int max);
// 1 when the bytes received so far end inside a packet (or the identification
// line), so its rest is still to come; 0 when they end on a packet's end.
int sshInputUnfinished(const SshSession* session);

// Appends a node for each of source's host keys, sharing the keys (references raised); 0.
int copyHostKeys(const ListForm<HostKeyNode>* source, SshSession* session);
// Appends a node holding one key of its own: rsa or dsa (exactly one non-null).
HostKeyNode* appendHostKey(SshSession* session, EVP_PKEY* rsa, EVP_PKEY* dsa);
// Drops every node's key reference and frees the nodes.
void releaseHostKeys(ListForm<HostKeyNode>* keys);

// ---- channel list (used by the state machine and the channel layer) ----------------

// A new empty node at the tail.
ChannelNode* appendChannelNode(SshSession* session);
// Puts channel on node, releasing (through the channel layer) one already there;
// null empties the node, whose position a later channel may take.
void attachChannel(ChannelNode* node, SessionChannel* channel);
// The node at position, or null when position is negative or not below the count.
ChannelNode* findChannelNode(SshSession* session, int position);
// Releases every channel (through the channel layer) and frees the nodes.
void releaseChannelList(SshSession* session);

// ---- the channel-layer seam ----------------------------------------------------------
//
// Everything in the session state (after a successful login) goes to the
// channel layer. Until one is installed, a built-in stand-in answers every
// CHANNEL_OPEN with CHANNEL_OPEN_FAILURE (reason 1 "open failed"), ignores the
// messages the channel layer ignores, and ends the connection (error tail) on
// anything else; it never creates a channel.
struct SshChannelLayer {
  // Runs the session-state handler once: the output pass, then sshNextMessage
  // and the handling of one message. 1 when it handled a message (the step
  // dispatches again), 0 when none was buffered or the session closed.
  int (*sessionStep)(SshSession* session);
  // Releases one channel (called for every channel when the session ends).
  void (*releaseChannel)(SessionChannel* channel);
};
// Installs the channel layer for every session of the process (null: the
// stand-in). Set once at start-up, before any connection exists.
void setSshChannelLayer(const SshChannelLayer* layer);
const SshChannelLayer* sshChannelLayer();  // the installed one, or null

// Logs text through the session's callback at level, flag 1.
void sshLog(const SshSession* session, const char* text, int level);

}  // namespace ornix
