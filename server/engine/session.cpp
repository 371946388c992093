#include "server/engine/session.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "foundation/config_model.h"
#include "server/engine/connection.h"

namespace ornix {

namespace {

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void wake(int eventFd) {
  if (eventFd < 0) return;
  const uint64_t one = 1;
  while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// True while the process behind the pidfd has not ended (a zero-time wait).
bool processRunning(int pidfd) {
  pollfd p = {pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Waits up to milliseconds for the process to end; true when it has.
bool waitProcess(int pidfd, uint32_t milliseconds) {
  pollfd p = {pidfd, POLLIN, 0};
  for (;;) {
    const int result = ::poll(&p, 1, static_cast<int>(milliseconds));
    if (result >= 0) return result > 0;
    if (errno != EINTR) return true;  // a broken pidfd: nothing left to wait for
  }
}

void killProcess(const ShellLink* link) {
  if (link->processGroup > 0) ::kill(-link->processGroup, SIGKILL);
  if (link->process >= 0) ::syscall(SYS_pidfd_send_signal, link->process, SIGKILL, nullptr, 0);
}

bool threadRunning(const plat::ThreadHandle& thread) { return thread && plat::isThreadRunning(thread); }

// Waits for both bridge threads up to milliseconds; true when neither runs any more.
bool waitBridgeThreads(ShellLink* link, uint32_t milliseconds) {
  plat::Event* ends[2];
  size_t count = 0;
  if (threadRunning(link->readerThread)) ends[count++] = plat::threadEndEvent(link->readerThread);
  if (threadRunning(link->watcherThread)) ends[count++] = plat::threadEndEvent(link->watcherThread);
  for (size_t i = 0; i < count; ++i) {
    if (plat::waitForEvents(1, &ends[i], milliseconds, false) != plat::kWaitObject0) return false;
  }
  return true;
}

struct TelnetRowText {
  uint8_t verb, option, answerVerb;
};
// The requests the server answers, in the order they are looked up.
constexpr TelnetRowText kTelnetRows[] = {
    {kTelnetWill, 32, kTelnetDont},  // terminal speed
    {kTelnetWill, 24, kTelnetDont},  // terminal type
    {kTelnetDo, 1, kTelnetWill},     // echo
    {kTelnetWill, 3, kTelnetDo},     // suppress go-ahead
    {kTelnetDo, 3, kTelnetWill},     // suppress go-ahead
    {kTelnetWill, 39, kTelnetDont},  // new environment
    {kTelnetWill, 36, kTelnetDont},  // environment
};

}  // namespace

void initSession(Session* session) {
  initChunkQueue(&session->receiveQueue);
  session->uploadFile = nullptr;
  initChunkQueue(&session->sendQueue);
  session->downloadFile = nullptr;
  initBufferedFile(&session->transferFile, "");
  session->listing.reset();
  session->extension = nullptr;
  session->releaseExtension = nullptr;
  session->account = nullptr;
  session->keepConnection = 1;
  session->tlsActive = 0;
  session->ftpRefusedBeforeLogin = 0;
  session->currentFolder[0] = 0;
  session->userName.reset();
  session->sftpVersion = 0;
  listReset(session->sftpHandles);
  session->nextHandleId = kFirstSftpHandleId;
  session->dataChannel = nullptr;
  initShellLink(&session->shellLink);
  initTelnetOptionTable(&session->telnetOptions);
  session->telnetFailedLogins = 0;
  session->telnetEchoed = 0;
}

void releaseSession(Session* session) {
  if (session->extension) {
    if (session->releaseExtension) session->releaseExtension(session->extension);
    session->extension = nullptr;
  }
  session->userName.reset();
  delete session->dataChannel;
  session->dataChannel = nullptr;
  initChunkQueue(&session->telnetOptions.answers);
  clearTelnetOptionList(&session->telnetOptions.options);
  releaseShellLink(&session->shellLink);
  clearSftpHandleList(&session->sftpHandles);
  session->uploadFile = nullptr;
  session->downloadFile = nullptr;
  session->listing.reset();
  releaseBufferedFile(&session->transferFile);
  initChunkQueue(&session->sendQueue);
  initChunkQueue(&session->receiveQueue);
}

void resetReceiveSide(Session* session) {
  initChunkQueue(&session->receiveQueue);
  session->uploadFile = nullptr;
}

void resetSendSide(Session* session) {
  initChunkQueue(&session->sendQueue);
  if (session->downloadFile) {
    closeFile(session->downloadFile);
    session->downloadFile = nullptr;
  }
  session->listing.reset();
}

int setLoginName(Session* session, const char* text) {
  session->userName.reset();
  if (!text) return 0;
  const size_t length = std::strlen(text);
  session->userName.reset(new char[length + 1]);
  std::memcpy(session->userName.get(), text, length + 1);
  return 0;
}

void initDataChannelParams(DataChannelParams* params) { *params = DataChannelParams{}; }

DataChannelParams* getDataChannelParams(Session* session) {
  if (!session->dataChannel) {
    session->dataChannel = new (std::nothrow) DataChannelParams;
    if (session->dataChannel) initDataChannelParams(session->dataChannel);
  }
  return session->dataChannel;
}

void copyDataChannelParams(DataChannelParams* dst, const DataChannelParams* src) {
  std::memcpy(dst->address, src->address, sizeof dst->address);
  dst->port = src->port;
  dst->passive = src->passive;
  dst->serverSends = src->serverSends;
  dst->setupOk = src->setupOk;
  dst->transferComplete = src->transferComplete;
  dst->closeWaitTicks = src->closeWaitTicks;
  dst->uploadEnded = src->uploadEnded;
  dst->protectData = src->protectData;
  dst->pbszGiven = src->pbszGiven;
}

plat::DescriptorHolder descriptorHolder(const Domain* domain, const Account* account) {
  if (!account) return {};
  const Domain* owner = domain ? masterDomain(domain) : nullptr;
  const char kind = owner && account == &owner->anonymous ? 'a' : account->logonToken ? 's' : 'c';
  // The owning domain by its address: two domains may bear one name.
  return {kind + std::to_string(reinterpret_cast<uintptr_t>(owner)) + '\n' + account->name};
}

int getSshSessionMode(Connection* connection) {
  const SshEngine* engine = sshEngine();
  if (!connection->sshSession || !engine || !engine->sessionMode) return 1;
  return engine->sessionMode(connection->sshSession);
}

void signalShellOutput(void* connection) { signalConnection(static_cast<Connection*>(connection), SignalShellOutput); }

void signalShellEnded(void* connection) { signalConnection(static_cast<Connection*>(connection), SignalShellEnded); }

void initShellLink(ShellLink* link) {
  link->onOutput = nullptr;
  link->outputContext = nullptr;
  link->onEnded = nullptr;
  link->endedContext = nullptr;
  link->outputRead = link->inputWrite = link->childInput = link->childOutput = -1;
  link->process = -1;
  link->processId = 0;
  link->processGroup = 0;
  link->readerThread.reset();
  link->watcherThread.reset();
  initChunkQueue(&link->output);
  link->stopEvent.reset();
  link->readerWake = -1;
  link->watcherWake = -1;
  link->inputBlocked.store(false);
  link->exitStatus.store(-1);
  link->settled.store(false);
  // The binding's reference was taken when the link was constructed; a link
  // that was released before takes a new one.
  if (!link->profileBinding.held) {
    bindUserenv();
    link->profileBinding.held = true;
  }
}

bool shellLinkBusy(const ShellLink* link) { return link->watcherThread && !link->settled.load(); }

void requestShellStop(ShellLink* link) {
  if (link->process < 0) return;
  if (link->stopEvent) plat::setNamedEvent(link->stopEvent);
  wake(link->watcherWake);
  wake(link->readerWake);  // a reader held back by unread output reads on and drops it
}

void releaseShellLink(ShellLink* link) {
  // The shell's own ends of the pipes would keep the reader from seeing the end.
  closeDescriptor(link->childInput);
  closeDescriptor(link->childOutput);
  // Also when the shell has ended: a reader held back by unread output then finishes.
  requestShellStop(link);
  // The bridge's watcher ends the program within the grace periods (and a
  // settled link has nothing left to wait for); should it outlive them here
  // all the same, it is killed with its process group.
  if (link->process >= 0 && processRunning(link->process)) {
    if (!waitProcess(link->process, kShellStopGraceMs + kShellTermGraceMs)) killProcess(link);
    waitProcess(link->process, plat::kInfinite);
  }
  // The threads end once the process has ended and its output pipe is closed;
  // something the shell left behind that still holds the pipe is ended with
  // the shell's process group.
  if (!waitBridgeThreads(link, kShellStopGraceMs)) {
    killProcess(link);
    waitBridgeThreads(link, plat::kInfinite);
  }
  link->readerThread.reset();
  link->watcherThread.reset();
  closeDescriptor(link->process);
  closeDescriptor(link->outputRead);
  closeDescriptor(link->inputWrite);
  closeDescriptor(link->readerWake);
  closeDescriptor(link->watcherWake);
  link->processId = 0;
  link->processGroup = 0;
  link->stopEvent.reset();
  link->settled.store(false);
  link->profileBinding.release();
  {
    std::lock_guard<plat::CriticalSection> guard(link->outputLock);
    initChunkQueue(&link->output);
  }
}

void initTelnetOptionTable(TelnetOptionTable* table) {
  clearTelnetOptionList(&table->options);
  std::memset(table->partialCommand, 0, sizeof table->partialCommand);
  table->partialMissing = 0;
  initChunkQueue(&table->answers);
  const uint8_t greeting[] = {kTelnetIac, kTelnetWill, 1, kTelnetIac, kTelnetWill, 3};
  appendQueueBytes(&table->answers, greeting, sizeof greeting);
  for (const TelnetRowText& text : kTelnetRows) {
    TelnetOptionRow* row = listAppend(table->options, new TelnetOptionRow);
    row->request[0] = kTelnetIac;
    row->request[1] = text.verb;
    row->request[2] = text.option;
    row->answer[0] = kTelnetIac;
    row->answer[1] = text.answerVerb;
    row->answer[2] = text.option;
    row->pending = 1;
  }
}

void clearTelnetOptionList(ListForm<TelnetOptionRow>* list) { listDeleteAll(*list); }

void clearSftpHandleList(ListForm<SftpHandle>* list) {
  for (SftpHandle* handle = list->first; handle;) {
    SftpHandle* next = handle->next;
    releaseBufferedFile(&handle->file);
    delete handle;
    handle = next;
  }
  listReset(*list);
}

}  // namespace ornix
