#include "server/ftp/ftp_front_end.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>

#include "foundation/buffered_file.h"
#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/transfer_buffer.h"
#include "platform/descriptor_reserve.h"
#include "platform/socket.h"
#include "server/engine/connection.h"
#include "server/engine/front_end_dispatch.h"
#include "server/engine/server_instance.h"
#include "server/engine/session.h"
#include "server/engine/worker_thread.h"
#include "server/ftp/ftp_commands.h"
#include "server/ftp/ftp_replies.h"

namespace ornix {

namespace net = plat::net;

namespace {

// What a data connection may hold at once, counted against its account's part of the
// requests' share: its socket and the transfer's file or the listing's folder.
constexpr int kDataConnectionDescriptors = 2;

// What a data connection keeps besides its Session's data-channel parameters:
// failures of the transfer that the socket layer does not report, and the
// address a passive connection must come from.
struct FtpDataLink {
  int32_t writeFailed = 0;   // an upload's file could not be written
  int32_t readFailed = 0;    // a download's file could not be read
  in_addr controlPeer = {};  // the control connection's peer
  plat::DescriptorClaim claim;  // the account's claim on what the data connection holds
  TransferBuffer staging;    // the transfer's file bytes between the file and the socket
  BufferedFile* uploadTarget = nullptr;  // the file the staged upload bytes belong to
  std::atomic<bool> connected{false};  // the client's data connection is made (read by the control connection)
};

// Writes an upload's staged bytes: 0, or -1 when they could not be written.
int flushUpload(FtpDataLink* link) {
  const int result = link->uploadTarget ? flushTransferBytes(&link->staging, link->uploadTarget) : 0;
  link->uploadTarget = nullptr;
  return result;
}

// An upload cut short keeps every byte received: what is staged goes to its file first.
void releaseDataLink(void* extension) {
  auto* link = static_cast<FtpDataLink*>(extension);
  flushUpload(link);
  releaseTransferBuffer(&link->staging);
  delete link;
}

FtpDataLink* dataLinkOf(Connection* connection) {
  if (!connection->isDataConnection || connection->session.releaseExtension != releaseDataLink) return nullptr;
  return static_cast<FtpDataLink*>(connection->session.extension);
}

// The data connection is ready for an upload: connected, and under PROT P past its TLS handshake.
bool uploadReady(const Connection* c) {
  return !(c->mode == ConnectionModeSsl && c->tlsSession) || sslHandshakeDone(c->tlsSession);
}

// An upload's file is created or emptied only once its data connection is ready, so a
// data connection that fails first leaves the file as it was. False when the file could
// not be opened (the transfer then fails); true when it is open or not yet due.
bool openUploadWhenReady(Connection* c) {
  const BufferedFile* file = c->session.uploadFile;
  if (!file || file->handle != plat::kInvalidFile || !uploadReady(c)) return true;
  if (openPreparedUpload(&c->session) == 0) return true;
  if (FtpDataLink* link = dataLinkOf(c)) link->writeFailed = 1;
  return false;
}

// A data connection's sink and source: the shared ones, except that a transfer's file
// bytes pass through the link's staging block, so the file is read and written in blocks
// however small the socket's pieces. A failed write or read is remembered so the transfer
// ends as failed (the socket layer sees neither); after a failed write nothing more is written.
int dataReceiveSink(Connection* connection, const char* data, int length) {
  FtpDataLink* link = dataLinkOf(connection);
  if (link && link->writeFailed) return 1;
  if (!openUploadWhenReady(connection)) return 1;
  BufferedFile* file = connection->session.uploadFile;
  bool written;
  if (link && file && length > 0) {
    link->uploadTarget = file;
    written = writeTransferBytes(&link->staging, file, data, length) == length;
  } else {
    written = deliverToSession(connection, data, length) == 0;
  }
  if (written) return 0;
  if (link) link->writeFailed = 1;
  return 1;
}

int dataSendSource(Connection* connection, char* buffer, int* length, int capacity) {
  FtpDataLink* link = dataLinkOf(connection);
  Session* s = &connection->session;
  int count;
  if (link && s->downloadFile && s->sendQueue.total == 0) {
    count = buffer ? readTransferBytes(&link->staging, s->downloadFile, buffer, capacity) : -1;
  } else {
    // A listing is made a piece at a time as the queue runs dry.
    if (s->sendQueue.total == 0 && s->listing) takeListingPiece(s);
    count = takeFromSession(connection, buffer, capacity);
  }
  if (count < 0 && link) link->readFailed = 1;
  *length = count > 0 ? count : 0;
  return count > 0 ? 0 : 1;
}

// ---- TLS helpers ---------------------------------------------------------------------------

bool tlsFailed(const Connection* c) { return c->tlsSession && (c->tlsSession->failed || !c->tlsSession->ssl); }

bool tlsCloseNotifySent(const Connection* c) {
  return c->tlsSession && c->tlsSession->ssl && (SSL_get_shutdown(c->tlsSession->ssl) & SSL_SENT_SHUTDOWN);
}

// Sealed bytes or plaintext still wait in the TLS session.
bool tlsHoldsOutput(Connection* c) {
  SslSession* tls = c->tlsSession;
  return tls && tls->ssl && (tls->pendingLength > 0 || BIO_ctrl_pending(tls->networkOut) > 0);
}

// Seals a close_notify alert once the handshake is over; true when there is now
// something to send for it.
bool queueCloseNotify(Connection* c) {
  SslSession* tls = c->tlsSession;
  if (!tls || !tls->ssl || tls->failed || !sslHandshakeDone(tls) || tlsCloseNotifySent(c)) return false;
  sslShutdown(tls);
  return tlsCloseNotifySent(c) && BIO_ctrl_pending(tls->networkOut) > 0;
}

void dropTlsSession(Connection* c) {
  if (c->tlsSession) {
    releaseSslSession(c->tlsSession);
    delete c->tlsSession;
    c->tlsSession = nullptr;
  }
  c->mode = ConnectionModePlain;
}

// ---- control connection ----------------------------------------------------------------------

// Input is taken only while the queue holds at most this much: a client that sends without
// reading its replies is held back by TCP, not by the server's memory.
bool receiveQueueFull(const Session* s) { return s->receiveQueue.total > kReceiveRunQueueLimit; }

// The replies owed so far have gone out: the next command may run (the interpreter starts
// each reply on an empty send queue, and one reply at a time keeps the output bounded).
bool repliesSent(const Connection* c) { return !c->sendPending; }

int closeControl(Connection* c) {
  c->frontEndState = FtpControlClosing;
  return HandlerResultClose;
}

// While a data connection is set up or runs, what the client sends is taken into the
// receive queue (run once the transfer's reply is out): bytes left unread on the socket
// would hide the client's close behind them until the idle time-out.
bool takeInputDuringData(Connection* c, const Events& e) {
  return e.readable() && !receiveQueueFull(&c->session);
}

// The client's close seen while a data connection is set up or a transfer runs: true for a
// reset, which can be answered no more. A clean close (its FIN, reported once) is remembered:
// the reply owed and every command before it are answered, then the session ends.
bool peerReset(Connection* c, const Events& e) {
  if (!e.closed()) return false;
  if (!e.closedCleanly()) return true;
  c->peerFinished = 1;
  return false;
}

// The client has made its data connection: the transfer then ends by its data, without it.
bool dataConnected(Connection* c) {
  const FtpDataLink* link = c->partner ? dataLinkOf(c->partner) : nullptr;
  return link && link->connected;
}

// The session ends: a TLS control connection says close_notify first.
int endControlSession(Connection* c) {
  if (c->mode == ConnectionModeSsl && !c->sendPending && queueCloseNotify(c)) {
    c->frontEndState = FtpControlIdle;
    return HandlerResultSend;
  }
  return closeControl(c);
}

// After PORT or PASV: hand the parameters to the data connection, a new one or the
// one an earlier PORT or PASV left (which then restarts).
int setUpData(Connection* c) {
  DataChannelParams* params = getDataChannelParams(&c->session);
  if (!params) return closeControl(c);
  if (params->passive) getLocalAddressText(c, params->address);
  c->frontEndState = FtpControlDataSetup;
  if (c->partner) {
    c->partner->frontEndState = FtpDataRestart;
    if (DataChannelParams* partnerParams = getDataChannelParams(&c->partner->session))
      copyDataChannelParams(partnerParams, params);
    return HandlerResultNotifyPartner;
  }
  return HandlerResultOpenData;
}

// Runs the first complete command line of the receive queue; what came behind it stays
// queued and runs once this reply is out, so commands sent together are each answered,
// in order. A line too short to be a command is passed over for the next one. With no
// complete line queued the client's next bytes are awaited, unless it has sent its last
// (peerDone): the partial line is then dropped with the connection.
int runCommand(Connection* c, bool peerDone) {
  Session* s = &c->session;
  Session* partner = c->partner ? &c->partner->session : nullptr;
  int result;
  for (;;) {
    const int32_t queued = s->receiveQueue.total;
    result = handleFtpCommand(s, partner, c->domain, c);
    if (result != FtpCmdIncomplete || s->receiveQueue.total == queued || s->receiveQueue.total == 0) break;
  }
  if (result == FtpCmdIncomplete) {
    if (peerDone) return closeControl(c);
    c->frontEndState = FtpControlWaitingInput;
    return HandlerResultWait;
  }
  switch (result) {
    case FtpCmdReplied:
      c->frontEndState = FtpControlIdle;
      return HandlerResultSend;
    case FtpCmdStartTls:
      // Bytes sent behind AUTH came before the client saw its reply: plaintext that must
      // never run as a command of the protected session.
      resetReceiveSide(s);
      c->frontEndState = FtpControlStartTls;
      return HandlerResultSend;
    case FtpCmdDataSetup:
      return setUpData(c);
    case FtpCmdTransfer:
      appendFtpMessageReply(&s->sendQueue, "150", FtpMsgFileStatusOk);
      c->frontEndState = FtpControlTransfer;
      return HandlerResultSend;
    default:
      return closeControl(c);
  }
}

// One turn of a control connection between commands (idle, receiving, waiting for
// input). Input is taken while the receive queue has room; a queued command runs once
// the replies before it are out. The client's close (its FIN, seen once its last bytes
// are read) ends the session only after every complete command before it was answered.
int controlTurn(Connection* c, const Events& e) {
  Session* s = &c->session;
  c->frontEndState = FtpControlClosing;
  // A reset connection can be answered no more; a clean close is remembered.
  if (e.signal(SignalIdleTimeout) || peerReset(c, e)) return HandlerResultClose;
  if (s->keepConnection == 1 && e.readable() && !receiveQueueFull(s)) {
    c->frontEndState = FtpControlReceiving;
    return HandlerResultReceive;
  }
  c->frontEndState = FtpControlIdle;
  if (!repliesSent(c)) return HandlerResultWait;  // the send's end wakes the front end
  // A refusal that ends the session ends it once its reply is out, whatever else came.
  if (s->keepConnection != 1) return endControlSession(c);
  if (s->receiveQueue.total > 0) return runCommand(c, c->peerFinished);
  if (c->peerFinished) return closeControl(c);
  c->frontEndState = FtpControlWaitingInput;
  return HandlerResultWait;
}

int ftpControl(Connection* c) {
  const Events e(c);
  Session* s = &c->session;
  switch (c->frontEndState) {
    case FtpControlStart:
      attachSessionQueues(c);
      c->idleRestartsOnSend = 1;  // an empty line is no activity: only a reply is
      c->frontEndState = FtpControlClosing;
      if (!e.signal(SignalStart)) return HandlerResultClose;
      appendFtpGreeting(&s->sendQueue, c->domain);
      c->frontEndState = FtpControlIdle;
      return HandlerResultSend;

    case FtpControlIdle:
    case FtpControlReceiving:
    case FtpControlWaitingInput:
      return controlTurn(c, e);

    // A set-up, its failure and a transfer's end come without the client: its FIN waits for them.
    case FtpControlDataSetup: {
      if (peerReset(c, e)) return HandlerResultClose;
      // No data connection could be made at all: the worker says so with data-done.
      if (!c->partner && e.signal(SignalDataDone)) {
        appendFtpMessageReply(&s->sendQueue, "550", FtpMsgActionNotTaken);
        c->frontEndState = FtpControlIdle;
        return HandlerResultSend;
      }
      if (!e.signal(SignalPartner)) return takeInputDuringData(c, e) ? HandlerResultReceive : HandlerResultWait;
      DataChannelParams* data = c->partner ? c->partner->session.dataChannel : nullptr;
      if (!data || data->setupOk != 1) {
        c->frontEndState = FtpControlSetupFailed;
        return HandlerResultReleaseData;
      }
      if (data->passive) {
        appendFtpPassiveReply(&s->sendQueue, data->address, static_cast<uint32_t>(data->port));
      } else {
        appendFtpMessageReply(&s->sendQueue, "200", FtpMsgCommandOk);
      }
      c->frontEndState = FtpControlIdle;
      return HandlerResultSend;
    }

    case FtpControlSetupFailed:
      if (peerReset(c, e)) return HandlerResultClose;
      if (!e.signal(SignalDataDone)) return takeInputDuringData(c, e) ? HandlerResultReceive : HandlerResultWait;
      appendFtpMessageReply(&s->sendQueue, "550", FtpMsgActionNotTaken);
      c->frontEndState = FtpControlIdle;
      return HandlerResultSend;

    case FtpControlTransfer: {
      if (peerReset(c, e)) return HandlerResultClose;
      // The data connection's notice is looked at first: a late I/O-ready signal must
      // never hide it.
      if (e.signal(SignalPartner)) {
        DataChannelParams* data = c->partner ? c->partner->session.dataChannel : nullptr;
        if (data && data->transferComplete == 1) {
          appendFtpMessageReply(&s->sendQueue, "226", FtpMsgClosingData);
        } else {
          appendFtpMessageReply(&s->sendQueue, "426", FtpMsgTransferAborted);
        }
        c->frontEndState = FtpControlTransferDone;
        return HandlerResultReleaseData;
      }
      // Input first: the end of its receive run signals I/O-ready again. A started data
      // connection does not heed a second notice.
      if (takeInputDuringData(c, e)) return HandlerResultReceive;
      // A client that closed before making its data connection never makes it: once the 150
      // is out the transfer is given up, its port freed, and what came after it answered.
      if (c->peerFinished && !dataConnected(c)) {
        if (!repliesSent(c)) return HandlerResultWait;  // the send's end wakes the front end
        appendFtpMessageReply(&s->sendQueue, "426", FtpMsgTransferAborted);
        c->frontEndState = FtpControlTransferDone;
        return HandlerResultReleaseData;
      }
      // The 150 reply is out: the data connection may start.
      if (e.signal(SignalIoReady)) return HandlerResultNotifyPartner;
      return HandlerResultWait;
    }

    case FtpControlTransferDone:
      if (peerReset(c, e)) return HandlerResultClose;
      if (!e.signal(SignalDataDone)) return takeInputDuringData(c, e) ? HandlerResultReceive : HandlerResultWait;
      c->frontEndState = FtpControlIdle;
      return HandlerResultSend;

    case FtpControlStartTls:
      c->frontEndState = FtpControlIdle;
      return HandlerResultStartTls;

    default:
      return 0;
  }
}

// ---- data connection ----------------------------------------------------------------------------

// Ends the transfer: the file is closed and the control connection told.
int finishTransfer(Connection* c, bool complete) {
  Session* s = &c->session;
  DataChannelParams* params = getDataChannelParams(s);
  // An upload whose file was never opened: a complete one (no bytes) empties it now, one
  // whose data connection never became ready leaves it alone.
  if (s->uploadFile && s->uploadFile->handle == plat::kInvalidFile)
    complete = complete && uploadReady(c) && openPreparedUpload(s) == 0;
  if (FtpDataLink* link = dataLinkOf(c)) {
    if (flushUpload(link) != 0) complete = false;
    releaseTransferBuffer(&link->staging);
  }
  if (params) params->transferComplete = complete ? 1 : 0;
  c->frontEndState = FtpDataDone;
  // The client sees the end of the data now, not after the control connection's
  // turn: that is what it waits for before it reads the 226 reply.
  disarmNetworkEvents(c);
  closeConnectionSocket(c);
  if (s->downloadFile) {
    closeFile(s->downloadFile);
    s->downloadFile = nullptr;
  } else if (s->uploadFile) {
    closeFile(s->uploadFile);
    s->uploadFile = nullptr;
  }
  s->listing.reset();
  if (FtpDataLink* link = dataLinkOf(c)) link->claim.release();
  return HandlerResultNotifyPartner;
}

int closeWaitCheck(Connection* c) {
  DataChannelParams* params = getDataChannelParams(&c->session);
  if (params && params->closeWaitTicks <= 0) {
    ++params->closeWaitTicks;
    return HandlerResultWait;
  }
  return finishTransfer(c, false);
}

// The data connection speaks TLS exactly when protected data is in force; a reused
// connection gets a fresh TLS session.
void matchTlsToParams(Connection* c, const DataChannelParams* params, bool fresh) {
  if (fresh || params->protectData != 1) dropTlsSession(c);
  if (params->protectData == 1) attachTlsSession(c, ConnectionModeSsl);
  // No session tickets after the handshake: an uploading client never reads them, and
  // closing its socket with them unread resets the connection and drops its last bytes.
  if (c->tlsSession && c->tlsSession->ssl) SSL_set_num_tickets(c->tlsSession->ssl, 0);
}

int setUpDataConnection(Connection* c, bool restart) {
  Session* s = &c->session;
  DataChannelParams* params = getDataChannelParams(s);
  FtpDataLink* link = dataLinkOf(c);
  if (!params || !link) {
    c->frontEndState = FtpDataSetupFailed;
    return HandlerResultNotifyPartner;
  }
  params->transferComplete = 0;
  params->uploadEnded = 0;
  params->closeWaitTicks = 0;
  link->writeFailed = link->readFailed = 0;
  link->connected = false;
  flushUpload(link);
  releaseTransferBuffer(&link->staging);
  matchTlsToParams(c, params, restart);
  setConnectionHostText(c, params->address);
  c->port = static_cast<uint32_t>(params->port);
  resolveConnectionAddress(c);
  params->setupOk = 0;
  c->frontEndState = FtpDataSetupFailed;
  // A transfer may last long and a passive port wait for its client: what the data
  // connection holds counts against its account's part of the requests' share.
  const Connection* control = c->partner;
  const plat::DescriptorHolder holder =
      control ? descriptorHolder(control->domain, control->session.account) : plat::DescriptorHolder{};
  if (!link->claim.taken() && !link->claim.take(plat::DescriptorUse::Request, holder, kDataConnectionDescriptors))
    return HandlerResultNotifyPartner;
  // No socket could be had (no descriptor left for accounts, reported where it was
  // refused): the set-up fails at once, with no port tried.
  if (!c->socket) return HandlerResultNotifyPartner;
  if (params->passive != 1) {
    params->setupOk = 1;
    c->frontEndState = FtpDataReady;
    return HandlerResultNotifyPartner;
  }
  // Ports taken by others are passed over quietly: a PASV that finds none free logs one
  // line, the last port's reason.
  ListenFailure failure;
  for (int attempt = 0; attempt < kPassivePortAttempts; ++attempt) {
    const uint32_t port = takePassivePort();
    params->port = static_cast<int32_t>(port);
    c->port = port;
    if (listenConnectionSocket(c, &failure) == 0) {
      params->setupOk = 1;
      c->frontEndState = FtpDataReady;
      return HandlerResultNotifyPartner;
    }
    // A socket that failed to bind or listen is not used again.
    if (!openConnectionSocket(c)) break;
  }
  logListenFailure(c, failure);
  return HandlerResultNotifyPartner;
}

int startTransfer(Connection* c) {
  Session* s = &c->session;
  DataChannelParams* params = getDataChannelParams(s);
  params->closeWaitTicks = 0;
  c->frontEndState = FtpDataTransfer;
  if (FtpDataLink* link = dataLinkOf(c)) link->connected = true;
  const bool tls = c->mode == ConnectionModeSsl && c->tlsSession;
  if (params->serverSends) {
    selectNetworkEvents(c, net::kFdClose);
    // Read and sent in 256 KiB blocks, TLS or not: sendfile measured slower for a
    // single download on loopback, the common client's case.
    if (tls) stepTlsHandshake(c);
    return HandlerResultSend;
  }
  if (!openUploadWhenReady(c)) return finishTransfer(c, false);
  selectNetworkEvents(c, net::kFdRead | net::kFdClose);
  if (tls) {
    stepTlsHandshake(c);
    return HandlerResultSend;
  }
  return HandlerResultWait;
}

// A passive connection is taken only from the control connection's own peer; any
// other caller is closed and the port keeps listening.
int acceptDataConnection(Connection* c) {
  FtpDataLink* link = dataLinkOf(c);
  sockaddr_in peer = {};
  net::SocketHandle accepted = net::acceptSocket(c->socket, &peer, plat::DescriptorUse::Request);
  // No descriptor to take the client's connection with: the transfer fails now, not
  // after two idle periods.
  if (!accepted) return net::wsaGetLastError() == net::kWsaeMFile ? finishTransfer(c, false) : HandlerResultWait;
  if (!link || peer.sin_addr.s_addr != link->controlPeer.s_addr) {
    net::shutdownSocket(accepted, net::kSdBoth);
    net::closeSocket(accepted);
    selectNetworkEvents(c, net::kFdAccept);
    return HandlerResultWait;
  }
  disarmNetworkEvents(c);
  closeConnectionSocket(c);
  attachAcceptedSocket(peer, std::move(accepted), c);
  return startTransfer(c);
}

// Nothing of a download is left: queue, file or listing, and the TLS session's plaintext
// and sealed bytes.
bool downloadDrained(Connection* c) {
  Session* s = &c->session;
  if (s->sendQueue.total > 0 || s->listing || c->sendPending) return false;
  if (s->downloadFile && getRemainingBytes(s->downloadFile) > 0) return false;
  if (FtpDataLink* link = dataLinkOf(c); link && stagedTransferBytes(&link->staging) > 0) return false;
  return !tlsHoldsOutput(c);
}

int transferStep(Connection* c, const Events& e) {
  Session* s = &c->session;
  DataChannelParams* params = getDataChannelParams(s);
  FtpDataLink* link = dataLinkOf(c);
  const bool serverSends = params->serverSends == 1;
  const bool tls = c->mode == ConnectionModeSsl && c->tlsSession;
  // An upload under TLS answers nothing until its end, yet its handshake left the socket
  // delaying ACKs as in a dialogue: the client (Nagle on) would hold its data behind its
  // Finished, and its close_notify behind its data, each until that delayed ACK (40 ms).
  if (!serverSends && tls) acknowledgeAtOnce(c);

  // A file that cannot be written or read ends the transfer at once, whatever else came.
  if (!serverSends && !openUploadWhenReady(c)) return finishTransfer(c, false);
  if (link && (link->writeFailed || link->readFailed)) return finishTransfer(c, false);
  // An upload's bytes still in flight come before its end: a receive left outstanding
  // between two reads of a stream wakes the front end when it completes.
  if (!serverSends && c->receivePending && !e.signal(SignalIdleTimeout)) {
    if (e.closed()) params->uploadEnded = 1;
    return HandlerResultWait;
  }
  if (e.readable()) {
    if (e.closed()) params->uploadEnded = 1;
    return HandlerResultReceive;
  }
  if (e.closed()) {
    // The client closed: an upload has ended; a download counts only when every byte
    // had gone out. A reset, a TLS failure or a failed write is never a completion.
    bool complete = e.closedCleanly() && !tlsFailed(c);
    if (serverSends) complete = complete && downloadDrained(c);
    return finishTransfer(c, complete);
  }
  int result = HandlerResultWait;
  if (e.signal(SignalIoReady)) {
    if (tlsFailed(c)) return finishTransfer(c, false);
    if (serverSends) {
      if (tls && !sslHandshakeDone(c->tlsSession)) {
        result = HandlerResultWait;  // the client's handshake bytes come with the next receive
      } else if (downloadDrained(c)) {
        if (tls && queueCloseNotify(c)) return HandlerResultSend;
        return finishTransfer(c, true);
      } else if (tls && !c->sendPending && tlsHoldsOutput(c)) {
        return HandlerResultSend;
      } else if (!c->sendPending && s->listing && s->sendQueue.total == 0) {
        // A pattern's listing piece that only read and matched names ended the send run:
        // the next piece goes on after the worker's other connections had their turn.
        return HandlerResultSend;
      }
    } else if (params->uploadEnded == 1) {
      return finishTransfer(c, true);
    } else if (tls && sslPeerClosed(c->tlsSession)) {
      // The client's close_notify ends an upload; ours answers it before the close.
      if (c->sendPending) return HandlerResultWait;
      if (queueCloseNotify(c) || tlsHoldsOutput(c)) return HandlerResultSend;
      return finishTransfer(c, true);
    }
  }
  if (result == HandlerResultWait && e.signal(SignalIdleTimeout)) return closeWaitCheck(c);
  return result;
}

int ftpData(Connection* c) {
  const Events e(c);
  Session* s = &c->session;
  switch (c->frontEndState) {
    case FtpDataNew: {
      c->receiveSink = dataReceiveSink;
      c->sendSource = dataSendSource;
      FtpDataLink* link = new FtpDataLink;
      if (c->partner) inet_pton(AF_INET, c->partner->peerAddressText, &link->controlPeer);
      s->extension = link;
      s->releaseExtension = releaseDataLink;
      return setUpDataConnection(c, false);
    }
    case FtpDataRestart:
      closeConnectionSocket(c);
      openConnectionSocket(c);
      return setUpDataConnection(c, true);

    case FtpDataReady: {
      if (!e.signal(SignalPartner)) return HandlerResultWait;
      DataChannelParams* params = getDataChannelParams(s);
      c->frontEndState = FtpDataConnecting;
      if (params->passive == 1) {
        selectNetworkEvents(c, net::kFdAccept);
        return HandlerResultWait;
      }
      // A connect that fails at once ends the transfer now rather than after two idle periods.
      if (connectConnectionSocket(c) != 0) return finishTransfer(c, false);
      selectNetworkEvents(c, net::kFdConnect | net::kFdWrite);
      return HandlerResultWait;
    }

    case FtpDataConnecting: {
      DataChannelParams* params = getDataChannelParams(s);
      if (e.accepting()) return params->passive == 1 ? acceptDataConnection(c) : HandlerResultWait;
      if (e.writable()) return params->passive == 1 ? HandlerResultWait : startTransfer(c);
      if (params->passive != 1 && e.connectFailed()) return finishTransfer(c, false);
      if (e.signal(SignalIdleTimeout)) return closeWaitCheck(c);
      return HandlerResultWait;
    }

    case FtpDataTransfer:
      return transferStep(c, e);

    case FtpDataDone:
      // Released by the control connection after the transfer: the record goes.
      return e.signal(SignalDataDone) ? HandlerResultClose : 0;

    default:
      return 0;
  }
}

}  // namespace

int onFtpControlEvent(Connection* connection) { return ftpControl(connection); }

int onFtpDataEvent(Connection* connection) { return ftpData(connection); }

}  // namespace ornix
