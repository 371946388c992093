/*
 * Drives one SSH server connection as a state machine: sshServerStep calls dispatch until it
 * returns 0 or the state is closed. Each step handler consumes one message, sends its answers and
 * moves session->state on. The order is identification lines, key exchange, the ssh-userauth
 * service, login by password or public key, then the session step of a registered channel layer or
 * standInSessionStep. sshPumpPackets moves sealed bytes to transportOut and raw bytes from
 * transportIn into the packet layer; protocol errors go through sshErrorTail, which sends
 * DISCONNECT and closes.
 */
#include "ssh/server_state.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/regex.h"
#include "ssh/diffie_hellman.h"
#include "ssh/key_exchange.h"
#include "ssh/key_record.h"
#include "ssh/packet_layer.h"
#include "ssh/wire_buffer.h"

namespace ornix {

namespace {

// Groups 1 and 2 give the protocol major and minor numbers; group 3 gives the software version
// that selects the quirks.
constexpr const char* kVersionPattern = "SSH-([0-9]+)[.]([0-9]+)-([^ $]+)[ ]?([^$]+)?";
constexpr const char* kAuthMethods = "publickey,password";
constexpr uint32_t kPumpCompactAfter = 0x10000;  // read input bytes dropped before more are appended

// Channel-layer messages the stand-in needs.
constexpr uint8_t kMsgRequestSuccess = 81;
constexpr uint8_t kMsgRequestFailure = 82;
constexpr uint8_t kMsgChannelOpen = 90;
constexpr uint8_t kMsgChannelOpenFailure = 92;
constexpr uint8_t kMsgChannelExtendedData = 95;
constexpr uint8_t kMsgChannelFailure = 100;
constexpr uint32_t kQuirkShortOpenFailure = 0x20000;  // CHANNEL_OPEN_FAILURE without texts
constexpr uint32_t kOpenFailureProhibited = 1;

struct CompatRule {
  const char* patterns;
  uint32_t flags;
};

// Known client software and the work-arounds it needs; the first match wins.
const CompatRule peerQuirkTable[] = {
    {"OpenSSH-2.0*,OpenSSH-2.1*,OpenSSH_2.1*,OpenSSH_2.2*", 0x120c090},
    {"OpenSSH_2.3.0*", 0x120d080},
    {"OpenSSH_2.3.*", 0x120d000},
    {"OpenSSH_2.5.0p1*,OpenSSH_2.5.1p1*", 0x120d000},
    {"OpenSSH_2.5.0*,OpenSSH_2.5.1*,OpenSSH_2.5.2*", 0x120c000},
    {"OpenSSH_2.5.3*", 0x1208000},
    {"OpenSSH_2.*,OpenSSH_3.0*,OpenSSH_3.1*", 0x1200000},
    {"OpenSSH_3.*", 0x1000000},
    {"Sun_SSH_1.0*", 0x208000},
    {"OpenSSH*", 0},
    {"*MindTerm*", 0},
    {"2.1.0*", 0x812055},
    {"2.1 *", 0x812055},
    {"2.0.13*,2.0.14*,2.0.15*,2.0.16*,2.0.17*,2.0.18*,2.0.19*", 0x93225f},
    {"2.0.11*,2.0.12*", 0x92227f},
    {"2.0.*", 0x96227f},
    {"2.2.0*,2.3.0*", 0x802044},
    {"2.3.*", 0x802040},
    {"2.4", 0x10},
    {"2.*", 0x800040},
    {"3.0.*", 0x40},
    {"3.0 SecureCRT*", 0x10},
    {"1.7 SecureFX*", 0x10},
    {"1.2.18*,1.2.19*,1.2.20*,1.2.21*,1.2.22*", 0x100},
    {"1.3.2*", 0x100},
    {"*SSH Compatible Server*", 0x400},
    {"*OSU_0*,OSU_1.0*,OSU_1.1*,OSU_1.2*,OSU_1.3*,OSU_1.4*,OSU_1.5alpha1*,OSU_1.5alpha2*,OSU_1.5alpha3*", 0x400},
    {"*SSH_Version_Mapper*", 0x800},
    {"Probe-*", 0x400000},
};

// Logs the numbered message text, records the error and closes; the dispatch loop stops on the
// closed state.
void failWith(SshSession* session, int32_t error) {
  sshLog(session, sshMessageTexts[error], LogLevelSshError);
  session->error = error;
  session->state = SshStateClosed;
}

// Strings read from the incoming message, wiped when released.
struct ReadString {
  char* text = nullptr;
  uint32_t length = 0;
  ReadString() = default;
  ReadString(const ReadString&) = delete;
  ReadString& operator=(const ReadString&) = delete;
  ~ReadString() { wireFreeString(text, length); }
  // Frees the previous string before reading, so one ReadString can be reused; returns false when
  // the incoming message holds no whole string.
  bool read(SshSession* session) {
    wireFreeString(text, length);
    length = 0;
    text = wireGetString(&session->packets.incomingPacket, &length);
    return text != nullptr;
  }
};

int sendPacket(SshSession* session) { return packetSend(&session->links); }

// ---- state 1: identification line out --------------------------------------------------

int stepSendVersion(SshSession* session) {
  // Counters are reset for the new connection. Host-key algorithms are offered only for the kinds
  // loaded; a node holding both keys counts as RSA only.
  session->userAuthRequests = 0;
  session->authenticated = 0;
  bool haveRsa = false;
  bool haveDsa = false;
  for (const HostKeyNode* node = session->hostKeys.first; node; node = node->next) {
    if (node->rsa) haveRsa = true;
    else if (node->dsa) haveDsa = true;
  }
  // With no host key at all the connection ends before any byte is sent.
  if (!haveRsa && !haveDsa) {
    failWith(session, SshErrNoHostKey);
    return 0;
  }
  if (!haveRsa) session->proposal[KexProposalHostKey] = "ssh-dss";
  else if (!haveDsa) session->proposal[KexProposalHostKey] = "ssh-rsa";
  else session->proposal[KexProposalHostKey] = "ssh-rsa,ssh-dss";
  // The line goes straight to the transport queue, not through the packet layer, since no packet
  // framing applies yet.
  std::string line = std::string(kSshServerIdentification) + "\r\n";
  appendQueueBytes(&session->transportOut, line.data(), static_cast<int>(line.size()));
  session->state = SshStateReadVersion;
  return 1;
}

// ---- state 101: the client's identification line --------------------------------------

int stepReadVersion(SshSession* session) {
  // The queue is peeked, not taken, so a line not yet ended by LF stays queued for the next call;
  // only bytes of whole lines are discarded.
  const int total = session->transportIn.total;
  if (total <= 0) return 0;
  std::vector<char> bytes(static_cast<size_t>(total));
  peekQueueBytes(&session->transportIn, bytes.data(), total);
  std::string line;
  int consumed = 0;  // bytes of complete lines scanned
  bool found = false;
  for (int i = 0; i < total; ++i) {
    const char c = bytes[static_cast<size_t>(i)];
    // The line is bounded while it is collected, so a client that never sends LF cannot grow it
    // past kIdLineStoreMax.
    if (static_cast<int>(line.size()) >= kIdLineStoreMax) {
      failWith(session, SshErrClientIdTooLong);
      return 0;
    }
    if (c != '\n') {
      line += c;
      continue;
    }
    // Counts the line with its CR and LF; e.g. a banner "hello" followed by CR LF adds 7 to
    // peerTextBytes.
    const int lineBytes = i + 1 - consumed;
    consumed = i + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (strncasecmp(line.c_str(), "SSH-", 4) != 0 || line.size() < 4) {
      // A few lines are logged; a client that keeps talking without ever
      // identifying itself is cut off rather than allowed to fill the log.
      if (++session->peerTextLines <= kPeerTextLinesLogged) sshLog(session, line.c_str(), LogLevelSshPeerText);
      session->peerTextBytes += lineBytes;
      if (session->peerTextLines >= kPeerTextLinesMax || session->peerTextBytes >= kPeerTextBytesMax) {
        discardQueueBytes(&session->transportIn, consumed);
        failWith(session, SshErrClientIdTooLong);
        return 0;
      }
      line.clear();
      continue;
    }
    // The identification line itself, without its CR, must fit within kIdLineMax.
    if (static_cast<int>(line.size()) > kIdLineMax) {
      failWith(session, SshErrClientIdTooLong);
      return 0;
    }
    found = true;
    break;
  }
  // Removes everything up to and including the identification line. Bytes after it, which may
  // start the client's first packet, stay queued for sshPumpPackets.
  discardQueueBytes(&session->transportIn, consumed);
  if (!found) return 0;
  // Both identification lines are kept on the session and handed to kexSetupServer.
  std::snprintf(session->peerId, sizeof session->peerId, "%s", line.c_str());
  std::snprintf(session->ownId, sizeof session->ownId, "%s", kSshServerIdentification);
  if (checkClientVersion(session, session->peerId) != 0) return 0;
  session->kex = kexSetupServer(&session->proposal, &session->compat, session->compression, &session->links,
                                session->peerId, session->ownId);
  if (!session->kex) {
    sshErrorTail(session);
    return 0;
  }
  // Moves whatever kexSetupServer sealed to the transport, and the queued client bytes into the
  // packet layer.
  sshPumpPackets(session);
  session->state = SshStateKexInit;
  return 1;
}

// ---- key exchange states ---------------------------------------------------------------

// The host key of the negotiated kind, as a record that holds no reference of its own.
bool borrowHostKey(SshSession* session, KeyRecord* record) {
  // The record points at a key in the host-key list without taking a reference, so it must never
  // reach keyRecordFree. The first node holding the negotiated kind is used.
  record->kind = session->kex->hostKeyKind;
  for (const HostKeyNode* node = session->hostKeys.first; node; node = node->next) {
    if (record->kind == KeyKindRsa && node->rsa) {
      record->rsa = node->rsa;
      return true;
    }
    if (record->kind == KeyKindDsa && node->dsa) {
      record->dsa = node->dsa;
      return true;
    }
  }
  return false;
}

// Also reached from sshStartRekey. After the answer, a client whose first key-exchange guess was
// wrong has its next message skipped through SkipGuess.
int stepKexInit(SshSession* session, int type) {
  if (type != SshMsgKexInit || kexOfferReceive(session->kex, &session->packets) != 0 ||
      kexOfferAnswer(session->kex, &session->links) != 0) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  session->state = session->compat.ignoreNextPacket ? SshStateSkipGuess : SshStateKexReply;
  return 1;
}

int stepKexReply(SshSession* session, int type) {
  const int32_t kind = session->kex->kexKind;
  int failed = 1;
  // Fixed groups 1 and 14 answer the DH init at once and wait for NEWKEYS. Group exchange first
  // takes the request in either form, remembered in gexRequestType, and then waits for GEX init.
  // Any other pairing of type and kind is fatal.
  if (type == SshMsgKexDhInit && (kind == KexKindGroup1 || kind == KexKindGroup14)) {
    KeyRecord host;
    if (borrowHostKey(session, &host)) failed = dhServerOnInit(&host, session->kex, &session->links);
    if (!failed) session->state = SshStateNewKeys;
  } else if ((type == SshMsgKexDhInit || type == SshMsgKexDhGexRequest) && kind == KexKindGroupExchange) {
    session->gexRequestType = type;
    // A group from an earlier exchange is freed before a new one is chosen.
    dhGroupFree(session->gexGroup);
    session->gexGroup = nullptr;
    failed = gexServerOnRequest(type, &session->packets, &session->gexN, &session->gexMinimum,
                                &session->gexMaximum, &session->gexGroup, &session->links);
    if (!failed) session->state = SshStateGexInit;
  }
  if (failed) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  return 1;
}

int stepGexInit(SshSession* session, int type) {
  int failed = 1;
  KeyRecord host;
  if (type == SshMsgKexDhGexInit && borrowHostKey(session, &host))
    failed = gexServerOnInit(&host, session->kex, session->gexRequestType, session->gexN, session->gexMinimum,
                             session->gexMaximum, &session->gexGroup, &session->links);
  if (failed) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  session->state = SshStateNewKeys;
  return 1;
}

int stepNewKeys(SshSession* session, int type) {
  if (type != SshMsgNewKeys) {
    sshErrorTail(session);
    return 0;
  }
  // Runs after the client's NEWKEYS, which the packet layer has already used to switch the
  // incoming keys.
  kexComplete(session->kex);
  // A re-exchange goes back to the channels; the first exchange goes on to login.
  session->state = session->rekeying ? SshStateSession : SshStateService;
  session->rekeying = 0;
  return 1;
}

int stepService(SshSession* session, int type) {
  ReadString name;
  // Only the exact 12 bytes "ssh-userauth" are accepted; any other service request is a protocol
  // error.
  if (type != SshMsgServiceRequest || !name.read(session) || name.length != 12 ||
      std::memcmp(name.text, "ssh-userauth", 12) != 0) {
    sshErrorTail(session);
    return 0;
  }
  packetBegin(&session->packets, SshMsgServiceAccept);
  packetPutCString(&session->packets, "ssh-userauth");
  if (sendPacket(session) != 0) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  session->state = SshStateUserAuth;
  return 1;
}

// ---- state 108: user authentication ----------------------------------------------------

enum AuthOutcome { AuthFailed, AuthAccepted, AuthAnswered, AuthProtocolError, AuthLater };

// SshAuthLater means the verdict comes later through sshAnswerUserAuth; any value other than
// accepted or later counts as a failure.
AuthOutcome outcomeOf(int verdict) {
  return verdict == SshAuthAccepted ? AuthAccepted : verdict == SshAuthLater ? AuthLater : AuthFailed;
}

AuthOutcome passwordRequest(SshSession* session, const char* user) {
  WireBuffer* in = &session->packets.incomingPacket;
  if (wireLength(in) < 1) return AuthProtocolError;
  const uint8_t changePassword = wireGetByte(in);
  ReadString password;
  if (!password.read(session)) return AuthProtocolError;
  // A password change is read to its end and refused without calling the callback.
  if (changePassword) {
    ReadString replacement;
    if (!replacement.read(session)) return AuthProtocolError;
    return AuthFailed;
  }
  // The callback takes the password as text: one holding a NUL byte would reach it cut short.
  if (!session->authCallback || std::memchr(password.text, 0, password.length)) return AuthFailed;
  return outcomeOf(session->authCallback(session->authContext, SshAuthPassword, user, password.text, nullptr, 0));
}

struct KeyRecordFree {
  void operator()(KeyRecord* record) const { keyRecordFree(record); }
};

AuthOutcome publicKeyRequest(SshSession* session, const char* user, const ReadString& service) {
  WireBuffer* in = &session->packets.incomingPacket;
  const uint32_t quirks = session->compat.quirks;
  if (wireLength(in) < 1) return AuthProtocolError;
  const uint8_t hasSignature = wireGetByte(in);
  ReadString algorithm;
  ReadString blob;
  // Clients with this quirk send no algorithm name, so it is read from the first string of the key
  // blob through a temporary buffer.
  if (quirks & kQuirkNoPublicKeyAlgName) {
    if (!blob.read(session)) return AuthProtocolError;
    WireBuffer view;  // the blob's first string is the algorithm name
    wireInit(&view);
    wirePutBytes(&view, blob.text, blob.length);
    algorithm.text = wireGetString(&view, &algorithm.length);
    wireFree(&view);
    if (!algorithm.text) return AuthFailed;
  } else if (!algorithm.read(session) || !blob.read(session)) {
    return AuthProtocolError;
  }
  ReadString signature;
  if (hasSignature && !signature.read(session)) return AuthProtocolError;

  // Only RSA and DSA names pass, and the blob must decode to the same kind as the name: an
  // "ssh-dss" name over an RSA blob fails.
  const int32_t kind = keyKindFromName(algorithm.text);
  if (kind != KeyKindRsa && kind != KeyKindDsa) return AuthFailed;
  std::unique_ptr<KeyRecord, KeyRecordFree> key(
      keyRecordFromBlob(reinterpret_cast<const uint8_t*>(blob.text), blob.length));
  if (!key || key->kind != kind || !session->authCallback) return AuthFailed;

  // Without a signature this is a query. The callback is asked about the key with last argument 1;
  // a result of 0 echoes algorithm and blob in PK_OK, and the login is not decided yet.
  if (!hasSignature) {
    if (session->authCallback(session->authContext, SshAuthPublicKey, user, "", key.get(), 1) != 0)
      return AuthFailed;
    packetBegin(&session->packets, SshMsgUserAuthPkOk);
    wirePutString(&session->packets.outgoingPacket, algorithm.text, algorithm.length);
    wirePutString(&session->packets.outgoingPacket, blob.text, blob.length);
    return sendPacket(session) == 0 ? AuthAnswered : AuthProtocolError;
  }

  // What the client signed, rebuilt from the request.
  WireBuffer data;
  // Rebuilt in this order: session id, request type, user, service, method, flag, algorithm, blob.
  // Quirks decide whether the session id has a length prefix and which service is written, and
  // they drop the method and algorithm name.
  wireInit(&data);
  const SecretBytes& sessionId = session->kex->sessionId;
  if (quirks & kQuirkBareSessionId)
    wirePutBytes(&data, sessionId.data(), static_cast<uint32_t>(sessionId.size()));
  else
    wirePutString(&data, sessionId.data(), static_cast<uint32_t>(sessionId.size()));
  wirePutByte(&data, SshMsgUserAuthRequest);
  wirePutCString(&data, user);
  if (quirks & kQuirkUserAuthServiceName)
    wirePutCString(&data, "ssh-userauth");
  else
    wirePutString(&data, service.text, service.length);
  if (quirks & kQuirkNoPublicKeyAlgName) {
    wirePutByte(&data, hasSignature);
  } else {
    wirePutCString(&data, "publickey");
    wirePutByte(&data, hasSignature);
    wirePutString(&data, algorithm.text, algorithm.length);
  }
  wirePutString(&data, blob.text, blob.length);
  // Only a result of 1 passes; 0 (bad signature) and -1 (error) both fail. The callback then
  // decides last, with its final argument 0.
  const int valid = keyRecordVerify(key.get(), reinterpret_cast<const uint8_t*>(signature.text), signature.length,
                                    wirePtr(&data), wireLength(&data), &session->compat);
  wireFree(&data);
  if (valid != 1) return AuthFailed;
  return outcomeOf(session->authCallback(session->authContext, SshAuthPublicKey, user, "", key.get(), 0));
}

// Answers a login request: 1 when the state machine goes on, 0 when it stops.
int answerUserAuth(SshSession* session, AuthOutcome outcome) {
  // AuthLater sets UserAuthWait and returns 0, so the loop stops until sshAnswerUserAuth.
  // AuthAnswered has already sent its reply and only pumps.
  switch (outcome) {
    case AuthProtocolError:
      sshErrorTail(session);
      return 0;
    case AuthLater:
      session->state = SshStateUserAuthWait;
      return 0;
    case AuthAccepted:
      packetBegin(&session->packets, SshMsgUserAuthSuccess);
      session->authenticated = 1;
      session->state = SshStateSession;
      break;
    case AuthFailed:
      // The failure lists the methods that can continue, followed by a partial-success byte of 0.
      packetBegin(&session->packets, SshMsgUserAuthFailure);
      packetPutCString(&session->packets, kAuthMethods);
      packetPutByte(&session->packets, 0);
      break;
    case AuthAnswered:
      sshPumpPackets(session);
      return 1;
  }
  if (sendPacket(session) != 0) {
    sshErrorTail(session);
    return 0;
  }
  sshPumpPackets(session);
  return 1;
}

int stepUserAuth(SshSession* session, int type) {
  ReadString user;
  ReadString service;
  ReadString method;
  // The service must be ssh-connection, and requests are counted. One more request after
  // kMaxUserAuthRequests is a protocol error, not a login failure.
  if (type != SshMsgUserAuthRequest || !user.read(session) || !service.read(session) || !method.read(session) ||
      strcasecmp(service.text, "ssh-connection") != 0 || session->userAuthRequests >= kMaxUserAuthRequests) {
    sshErrorTail(session);
    return 0;
  }
  ++session->userAuthRequests;
  // A name holding a NUL byte would reach the callback as its text before the
  // NUL ("bob", NUL, "zz" as bob): such a request fails whatever its method.
  const bool nameIsText = std::memchr(user.text, 0, user.length) == nullptr;
  // The name is cut at its first ':' (the text before it is the user).
  if (char* colon = std::strchr(user.text, ':')) *colon = '\0';

  // A method other than password or publickey fails and gets the usual method list.
  AuthOutcome outcome = AuthFailed;
  if (nameIsText && strcasecmp(method.text, "password") == 0)
    outcome = passwordRequest(session, user.text);
  else if (nameIsText && strcasecmp(method.text, "publickey") == 0)
    outcome = publicKeyRequest(session, user.text, service);

  return answerUserAuth(session, outcome);
}

// ---- state 109 without a channel layer ---------------------------------------------------

int standInSessionStep(SshSession* session) {
  // After login, channel opens get an open failure with reason prohibited, carrying texts unless
  // the quirk asks for the short form. Request replies, extended data, channel failures and
  // further login requests are ignored. Anything else, 254, or an open before login ends the
  // connection.
  const int type = sshNextMessage(session);
  if (type == 0) return 0;
  switch (type) {
    case kMsgChannelOpen: {
      ReadString channelType;
      if (!session->authenticated || !channelType.read(session)) break;
      const uint32_t sender = packetGetU32(&session->packets);
      packetBegin(&session->packets, kMsgChannelOpenFailure);
      packetPutU32(&session->packets, sender);
      packetPutU32(&session->packets, kOpenFailureProhibited);
      if (!(session->compat.quirks & kQuirkShortOpenFailure)) {
        packetPutCString(&session->packets, "open failed");
        packetPutCString(&session->packets, "");
      }
      if (sendPacket(session) != 0) break;
      sshPumpPackets(session);
      return 1;
    }
    case SshMsgUserAuthRequest:
    case kMsgRequestSuccess:
    case kMsgRequestFailure:
    case kMsgChannelExtendedData:
    case kMsgChannelFailure:
      return 1;
    default:
      break;
  }
  sshErrorTail(session);
  return 0;
}

// One handler run: 1 when it acted (dispatch again), 0 when the step ends.
int dispatch(SshSession* session) {
  // The identification and session states do their own reading and return directly. The
  // key-exchange and login states share the read below. Any other state, such as UserAuthWait,
  // ends the step.
  switch (session->state) {
    case SshStateSendVersion:
      return stepSendVersion(session);
    case SshStateReadVersion:
      return stepReadVersion(session);
    case SshStateSession: {
      const SshChannelLayer* layer = sshChannelLayer();
      return layer && layer->sessionStep ? layer->sessionStep(session) : standInSessionStep(session);
    }
    case SshStateKexInit:
    case SshStateSkipGuess:
    case SshStateKexReply:
    case SshStateGexInit:
    case SshStateNewKeys:
    case SshStateService:
    case SshStateUserAuth:
      break;
    default:
      return 0;
  }
  const int type = sshNextMessage(session);
  if (type == 0) return 0;
  // 254 also covers a DISCONNECT from the client, which sshErrorTail closes without answering.
  if (type == kPacketFatal) {
    sshErrorTail(session);
    return 0;
  }
  switch (session->state) {
    case SshStateKexInit:
      return stepKexInit(session, type);
    case SshStateSkipGuess:
      // The guessed packet is dropped whatever its type.
      session->compat.ignoreNextPacket = 0;
      session->state = SshStateKexReply;
      return 1;
    case SshStateKexReply:
      return stepKexReply(session, type);
    case SshStateGexInit:
      return stepGexInit(session, type);
    case SshStateNewKeys:
      return stepNewKeys(session, type);
    case SshStateService:
      return stepService(session, type);
    default:
      // Before login the service may be asked for again (paramiko does so before
      // every attempt): it is accepted again, as sshd does, and the login goes on.
      return type == SshMsgServiceRequest ? stepService(session, type) : stepUserAuth(session, type);
  }
}

}  // namespace

void sshPumpPackets(SshSession* session) {
  WireBuffer* output = &session->packets.output;
  if (wireLength(output) > 0) {
    appendQueueBytes(&session->transportOut, wirePtr(output), static_cast<int>(wireLength(output)));
    wireClear(output);
  }
  // Straight into the packet layer's input: no slice in between that would need wiping.
  const int queued = session->transportIn.total;
  if (queued > 0) {
    WireBuffer* input = &session->packets.input;
    // A stream never drains the input to its end (a packet is always half-read),
    // so the read part is dropped here, before it would make the buffer grow.
    if (input->readOffset >= kPumpCompactAfter) wireCompact(input);
    // Reserves room for every queued byte and trims off what takeQueueBytes did not deliver; e.g.
    // 100 queued and 60 taken trims 40.
    const int taken = takeQueueBytes(&session->transportIn, wireReserve(input, static_cast<uint32_t>(queued)), queued);
    wireTrimEnd(input, static_cast<uint32_t>(queued - taken));
  }
}

// Pumps first, so bytes that arrived since the last step reach the packet layer.
int sshNextMessage(SshSession* session) {
  sshPumpPackets(session);
  return packetNextMessage(&session->links);
}

void sshErrorTail(SshSession* session) {
  // A client that said DISCONNECT ended the connection itself: nothing to answer or log.
  if (session->packets.peerDisconnected) {
    session->state = SshStateClosed;
    return;
  }
  // The DISCONNECT is sealed and pumped before closing; when sending has already failed,
  // packetSend returns 254 and nothing is sealed.
  packetSendDisconnect(&session->links);
  sshPumpPackets(session);
  failWith(session, SshErrProtocol);
}

// Marks the exchange as a re-key, so stepNewKeys returns to the session state, and runs
// stepKexInit as though a KEXINIT had arrived.
int sshStartRekey(SshSession* session) {
  session->rekeying = 1;
  return stepKexInit(session, SshMsgKexInit);
}

// Runs handlers until one has nothing more to do or the connection is closed.
void sshServerStep(SshSession* session) {
  while (session->state != SshStateClosed && dispatch(session)) {
  }
}

// Ignored unless a login is waiting. The verdict is sent as an immediate one would be, and the
// machine then goes on with any messages already buffered.
void sshAnswerUserAuth(SshSession* session, int accepted) {
  if (session->state != SshStateUserAuthWait) return;
  session->state = SshStateUserAuth;
  if (answerUserAuth(session, accepted ? AuthAccepted : AuthFailed)) sshServerStep(session);
}

void compatFromVersion(const char* softwareVersion, PeerCompat* compat) {
  // The first matching rule sets quirks, replacing the earlier value; when no rule matches, quirks
  // stay as they were.
  for (const CompatRule& rule : peerQuirkTable) {
    if (sshMatchPatternList(softwareVersion, rule.patterns, static_cast<uint32_t>(std::strlen(rule.patterns)), 0) ==
        1) {
      compat->quirks = rule.flags;
      return;
    }
  }
}

std::string compatFilterCiphers(const PeerCompat* compat, const std::string& ciphers) {
  // Drops each name starting with aes, and empty names, keeping the order; e.g.
  // "aes128-cbc,3des-cbc" gives "3des-cbc".
  if (!(compat->quirks & kQuirkNoAes)) return ciphers;
  std::string kept;
  size_t start = 0;
  // start may reach one past the end, so the last name is read as well.
  while (start <= ciphers.size()) {
    size_t end = ciphers.find(',', start);
    if (end == std::string::npos) end = ciphers.size();
    const std::string name = ciphers.substr(start, end - start);
    if (!name.empty() && name.compare(0, 3, "aes") != 0) {
      if (!kept.empty()) kept += ',';
      kept += name;
    }
    start = end + 1;
  }
  return kept;
}

int checkClientVersion(SshSession* session, const char* line) {
  CompiledRegex regex;
  if (compileRegex(kVersionPattern, "i", nullptr, &regex) != 0) {
    failWith(session, SshErrClientIdFormat);
    return SshErrClientIdFormat;
  }
  const int pairs = matchRegex(&regex, line, -1);
  if (pairs < 0) {
    releaseRegex(&regex);
    failWith(session, SshErrClientIdFormat);
    return SshErrClientIdFormat;
  }
  // A group past the matched count, an unset group, or one longer than kVersionFieldMax gives
  // empty text, which strtoul reads as 0.
  auto group = [&](int index) -> std::string {
    if (index >= pairs) return {};
    const int start = regex.matchVector[2 * index];
    const int end = regex.matchVector[2 * index + 1];
    if (start < 0 || end < start || end - start > kVersionFieldMax) return {};
    return std::string(line + start, static_cast<size_t>(end - start));
  };
  const std::string majorText = group(1);
  const std::string minorText = group(2);
  const std::string software = group(3);
  releaseRegex(&regex);
  const unsigned long major = std::strtoul(majorText.c_str(), nullptr, 10);
  const unsigned long minor = std::strtoul(minorText.c_str(), nullptr, 10);

  // Probe and scanner quirks end the connection before the version is judged. Version 1.99 and 2.x
  // get SSH 2 framing; any other 1.x is too old; anything else is a format error.
  compatFromVersion(software.c_str(), &session->compat);
  int32_t error = SshErrNone;
  if (session->compat.quirks & kQuirkProbe)
    error = SshErrProbe;
  else if (session->compat.quirks & kQuirkScanner)
    error = SshErrScan;
  else if ((major == 1 && minor == 99) || major == 2)
    session->compat.ssh2Framing = 1;
  else if (major == 1)
    error = SshErrClientTooOld;
  else
    error = SshErrClientIdFormat;
  if (error != SshErrNone) failWith(session, error);
  return error;
}

}  // namespace ornix
