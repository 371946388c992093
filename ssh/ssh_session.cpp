/*
 * Builds, feeds and tears down the per-connection session. sshSessionInit fills every field, and
 * the three entry points queue or take bytes around a call to sshServerStep. sshSessionRelease
 * frees what init and the run built. Host keys and channels live in intrusive lists. Each host-key
 * node owns one reference per key, so copying keys between sessions raises counts and releasing
 * them drops those counts. Channels are freed only through the channel layer held in a
 * process-wide atomic pointer, so that layer must be installed before any channel exists.
 */
#include "ssh/ssh_session.h"

#include <atomic>
#include <cstring>

#include "ssh/crypto_setup.h"
#include "ssh/server_state.h"

namespace ornix {

namespace {

// Read on each connection's thread and written by setSshChannelLayer; only the pointer is kept, so
// the layer object must outlive every session.
std::atomic<const SshChannelLayer*> installedChannelLayer{nullptr};

// Hands one channel to the installed layer's releaseChannel hook; a null channel is ignored, and
// with no layer or no hook the channel is not freed here.
void releaseOneChannel(SessionChannel* channel) {
  if (!channel) return;
  const SshChannelLayer* layer = installedChannelLayer.load();
  // Without a channel layer no channel can exist; a stray one is a programming error.
  if (layer && layer->releaseChannel) layer->releaseChannel(channel);
}

}  // namespace

// Indexed by an SshError value or a kSshText constant. An empty entry is a value with no text, so
// index 0 (SshErrNone) yields an empty string.
const char* const sshMessageTexts[kSshMessageTextCount] = {
    "",
    "",
    "",
    "",
    "An error occured during key exchange",
    "",
    "Identification string from client is too long",
    "Format of identification string from client is incorrect",
    "The SSH software version on the remote computer is too old",
    "The remote computer is attempting a probe",
    "The remote computer is attempting a scan",
    "RSA blinding on test failed while loading private key",
    "Unknown key type found while loading private key",
    "Private key file could not be opened",
    "At least one rsa or dsa private key must be provided",
    "Received message packet is too big",
};

// sshSessionInit copies these into session->proposal; each entry is a comma-separated name-list in
// preference order, and the last two are empty lists.
const char* const defaultProposal[kKexProposalCount] = {
    "diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,diffie-hellman-group1-sha1",
    "ssh-rsa,ssh-dss",
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se,"
    "aes128-ctr,aes192-ctr,aes256-ctr",
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se,"
    "aes128-ctr,aes192-ctr,aes256-ctr",
    "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-ripemd160@openssh.com,hmac-sha1-96,hmac-md5-96",
    "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-ripemd160@openssh.com,hmac-sha1-96,hmac-md5-96",
    "none,zlib",
    "none,zlib",
    "",
    "",
};

// Drops the text when no callback was given; the third argument is always 1.
void sshLog(const SshSession* session, const char* text, int level) {
  if (session->logCallback) session->logCallback(text, level, 1, session->logUserData);
}

void sshSessionInit(SshSession* session, LogCallback callback, uintptr_t userData) {
  // The provider set-up is once per process and guarded inside.
  setupCryptoProviders();
  initChunkQueue(&session->transportIn);
  initChunkQueue(&session->channelDataIn);
  initChunkQueue(&session->channelDataOut);
  initChunkQueue(&session->transportOut);
  session->logCallback = callback;
  session->logUserData = userData;
  session->ownId[0] = '\0';
  session->peerId[0] = '\0';
  session->state = SshStateSendVersion;
  session->error = SshErrNone;
  session->mode = SshModeNone;
  session->compression = 1;
  packetStateInit(&session->packets);
  session->compat = PeerCompat{};
  cryptoScratchWipe(&session->scratch);
  session->scratch.seedPending = 1;
  session->scratch.generatorFailed = 0;
  session->kex = nullptr;
  // Each slot gets its own std::string copy, so later changes to one session's proposal leave
  // defaultProposal and other sessions untouched.
  for (int i = 0; i < kKexProposalCount; ++i) session->proposal[i] = defaultProposal[i];
  session->userAuthRequests = 0;
  session->authenticated = 0;
  session->gexGroup = nullptr;
  session->gexN = session->gexMinimum = session->gexMaximum = session->gexRequestType = 0;
  session->authCallback = nullptr;
  session->authContext = nullptr;
  // Points the packet layer's links at this session's own members again, the same targets the
  // default member initializer sets.
  session->links = PacketLinks{&session->packets, &session->compressionState, &session->compat, &session->derived,
                               &session->scratch};
}

void sshSessionRelease(SshSession* session) {
  // Proposal texts are wiped before their memory goes back, and the swap with an empty string
  // frees the buffer instead of only shortening it.
  for (std::string& text : session->proposal) {
    OPENSSL_cleanse(text.data(), text.size());
    std::string().swap(text);
  }
  packetStateClose(&session->packets, &session->compressionState);
  compressionRelease(&session->compressionState);
  derivedKeySlotsRelease(&session->derived);
  kexContextFree(session->kex);
  session->kex = nullptr;
  dhGroupFree(session->gexGroup);
  session->gexGroup = nullptr;
  // Needs the channel layer still installed, or the channels in the list are not freed.
  releaseChannelList(session);
  releaseHostKeys(&session->hostKeys);
  clearChunkQueue(&session->transportIn.chunks);
  clearChunkQueue(&session->channelDataIn.chunks);
  clearChunkQueue(&session->channelDataOut.chunks);
  clearChunkQueue(&session->transportOut.chunks);
  // Leaves the four queues empty and ready, as after sshSessionInit.
  initChunkQueue(&session->transportIn);
  initChunkQueue(&session->channelDataIn);
  initChunkQueue(&session->channelDataOut);
  initChunkQueue(&session->transportOut);
}

SshSession::~SshSession() { sshSessionRelease(this); }

// Null or non-positive input adds nothing but still runs a step, so queued work moves on; the
// result is always 0.
int sshFeedReceived(SshSession* session, const void* bytes, int n) {
  if (bytes && n > 0) appendQueueBytes(&session->transportIn, bytes, n);
  sshServerStep(session);
  return 0;
}

// The step runs before the buffer check, so even a call without a buffer moves the protocol on;
// then up to max bytes leave channelDataIn.
int sshReadChannelData(SshSession* session, void* buffer, int max) {
  sshServerStep(session);
  if (!buffer || max <= 0) return 0;
  return takeQueueBytes(&session->channelDataIn, buffer, max);
}

// Same order as sshReadChannelData, taking from transportOut, so repeated calls drain what each
// step produced.
int sshReadTransportOutput(SshSession* session, void* buffer, int max) {
  sshServerStep(session);
  if (!buffer || max <= 0) return 0;
  return takeQueueBytes(&session->transportOut, buffer, max);
}

int sshInputUnfinished(const SshSession* session) {
  const PacketState& packets = session->packets;
  // A part can sit in three places: unread socket bytes, bytes already in the packet layer's input
  // buffer, or a nonzero pendingLength.
  return session->transportIn.total > 0 || wireLength(&packets.input) > 0 || packets.pendingLength != 0 ? 1 : 0;
}

// Takes over the caller's references; nothing is raised here.
HostKeyNode* appendHostKey(SshSession* session, EVP_PKEY* rsa, EVP_PKEY* dsa) {
  HostKeyNode* node = new HostKeyNode;
  node->rsa = rsa;
  node->dsa = dsa;
  return listAppend(session->hostKeys, node);
}

int copyHostKeys(const ListForm<HostKeyNode>* source, SshSession* session) {
  for (const HostKeyNode* node = source->first; node; node = node->next) {
    // References are raised first so the new node owns its own share, and releaseHostKeys on
    // either list later drops only that list's share.
    if (node->dsa) EVP_PKEY_up_ref(node->dsa);
    if (node->rsa) EVP_PKEY_up_ref(node->rsa);
    appendHostKey(session, node->rsa, node->dsa);
  }
  return 0;
}

void releaseHostKeys(ListForm<HostKeyNode>* keys) {
  // Each node is unlinked before it is freed; EVP_PKEY_free ignores the null key of each node.
  while (HostKeyNode* node = keys->first) {
    listUnlink(*keys, node);
    EVP_PKEY_free(node->rsa);
    EVP_PKEY_free(node->dsa);
    delete node;
  }
  keys->indexCache.clear();
  keys->cacheCount = -1;
}

ChannelNode* appendChannelNode(SshSession* session) { return listAppend(session->channels, new ChannelNode); }

void attachChannel(ChannelNode* node, SessionChannel* channel) {
  if (!node) return;
  // Only a different channel is released, so attaching the same pointer again does not free the
  // channel being kept.
  if (node->channel && node->channel != channel) releaseOneChannel(node->channel);
  node->channel = channel;
}

ChannelNode* findChannelNode(SshSession* session, int position) { return listAt(session->channels, position); }

void releaseChannelList(SshSession* session) {
  // Each node is unlinked, and its channel is released through the layer (an emptied slot's null
  // is skipped) before the node is deleted.
  while (ChannelNode* node = session->channels.first) {
    listUnlink(session->channels, node);
    releaseOneChannel(node->channel);
    delete node;
  }
  session->channels.indexCache.clear();
  session->channels.cacheCount = -1;
}

void setSshChannelLayer(const SshChannelLayer* layer) { installedChannelLayer.store(layer); }

const SshChannelLayer* sshChannelLayer() { return installedChannelLayer.load(); }

}  // namespace ornix
