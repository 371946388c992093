// The process's descriptors shared out between accounts' requests and the server's
// own work, so that no account's open files, folders and data connections can take
// what the server needs to greet and serve other clients.
//
// The limit (the soft RLIMIT_NOFILE, read once at start) is cut into three ranges of
// descriptor numbers. Descriptors an account's session keeps open beyond one request
// (SFTP handles) lie below the held threshold; what a session needs to serve a request
// (its FTP data connection, the file or folder of a transfer or listing) lies below the
// request threshold; only the server's own descriptors (control connections,
// listeners, wait sets, the log, pipes) lie above it. The system hands out the lowest
// free number, so an account's new descriptor at or above its threshold means every
// number below is taken: it is moved down when one has come free meanwhile, else
// closed and refused as EMFILE. Whatever accounts hold, the numbers above the request
// threshold stay the server's, and those between the two thresholds serve the
// requests of other sessions, however many handles one account keeps. The server's own
// sockets that land between the thresholds move above them while there is room, so
// connections do not use up the requests' room.
//
// Numbers alone cannot tell one account from another, so what accounts keep open for a
// while is also counted per account (DescriptorClaim, by its DescriptorHolder): SFTP
// handles against the share below the held threshold, FTP data connections (their socket
// and the transfer's file or the listing's folder, which a slow or idle client may keep
// for long) against the requests' share. An account takes more of a share only while it
// holds no more than the share then leaves free for all others: alone it holds at most
// half, and whatever accounts hold, one that comes later still finds half of what is
// free. This needs no count of active accounts and lets a lone account use half the share.
//
// Until initDescriptorReserve runs there are no thresholds: every descriptor is taken.
// A shortage, an account's refused descriptor or claim or the system's EMFILE / ENFILE,
// is reported once per occasion: again only after an account's descriptor was taken
// since, and never sooner than kShortageReportInterval after the last report.
#pragma once

#include <chrono>
#include <string>

namespace plat {

// Each of the two ranges above the held threshold is an eighth of the limit: a
// connection costs the server one descriptor, so an eighth still greets thousands of
// clients at the default limit, and accounts keep three quarters for their handles.
// At least kDescriptorReserveMinimum (the listeners, the workers' wait sets and a few
// clients), at most a quarter of the limit each.
constexpr int kDescriptorReserveDivisor = 8;
constexpr int kDescriptorReserveMinimum = 64;
constexpr auto kShortageReportInterval = std::chrono::seconds(60);

enum class DescriptorUse {
  Server,   // the server's own: never refused
  Request,  // what an account's session needs to serve a request
  Held,     // the further handles an account's session keeps open
};

// Reads the soft RLIMIT_NOFILE and sets the thresholds from it; called once at start,
// after the limit is raised.
void initDescriptorReserve();
// The first descriptor number use may not hold; INT_MAX for Server, and before the start.
int descriptorThreshold(DescriptorUse use);

// Takes fd, a new descriptor for use. An account's: fd, or a lower duplicate of it, below
// use's threshold; otherwise it is closed and the result is -1 with errno EMFILE. The
// server's own: fd, or a duplicate of it above the request threshold when fd lies
// between the thresholds. A failed open (-1) passes through; EMFILE or ENFILE there is
// reported as the system's shortage.
int admitDescriptor(int fd, DescriptorUse use);
// True when a descriptor for use would be taken now: for opens that create a file, so
// a refusal makes nothing.
bool descriptorAvailable(DescriptorUse use);
// Notes that the system refused a descriptor (EMFILE or ENFILE), for the report.
void noteSystemShortage();
bool isDescriptorShortage(int error);  // EMFILE or ENFILE

// Whom a claim counts against: a key per account, built by the server from whatever
// tells its accounts apart (names alone do not: several domains may hold one name), and
// only compared here. The empty key is no account's.
struct DescriptorHolder {
  std::string key;
};

// One account's claim on descriptors of a share (Held or Request) that it keeps open past
// a request; given back when released or destroyed.
class DescriptorClaim {
 public:
  DescriptorClaim() = default;
  DescriptorClaim(DescriptorClaim&& other) noexcept;
  DescriptorClaim& operator=(DescriptorClaim&& other) noexcept;
  DescriptorClaim(const DescriptorClaim&) = delete;
  DescriptorClaim& operator=(const DescriptorClaim&) = delete;
  ~DescriptorClaim() { release(); }

  // Claims count descriptors of use's share for holder: true when taken (or nothing to
  // claim: Server, count <= 0), else false with errno EMFILE and the holder's shortage
  // reported. Any earlier claim of this object is given back first.
  bool take(DescriptorUse use, const DescriptorHolder& holder, int count);
  void release();
  bool taken() const { return count_ > 0; }

 private:
  DescriptorUse use_ = DescriptorUse::Server;
  std::string holder_;
  int count_ = 0;
};

// Where shortages are reported (one line of text); null reports nothing. Set at start.
using DescriptorShortageReport = void (*)(const char* text);
void setDescriptorShortageReport(DescriptorShortageReport report);

}  // namespace plat
