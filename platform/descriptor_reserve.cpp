// The thresholds that keep descriptors back from accounts' requests, and the report of
// a shortage.
#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> limitRead{0};
std::atomic<int> requestThreshold{INT_MAX};
std::atomic<int> heldThreshold{INT_MAX};
std::atomic<DescriptorShortageReport> reportTarget{nullptr};

// How many descriptors use's share holds; INT_MAX before the start.
int shareSize(DescriptorUse use) {
  const int request = requestThreshold.load(std::memory_order_relaxed);
  const int held = heldThreshold.load(std::memory_order_relaxed);
  if (request == INT_MAX || held == INT_MAX) return INT_MAX;
  return use == DescriptorUse::Held ? held : request - held;
}

// One shortage is one occasion: reported once, then not again before an account's
// descriptor has been taken since (use fell back below its threshold).
std::mutex reportLock;
std::atomic<bool> occasionReported{false};
bool everReported = false;  // under reportLock
Clock::time_point lastReport;

// Held and Request: the whole share is taken; HeldPart and RequestPart: one account
// holds its part of it (held descriptors).
enum class Shortage { Held, Request, HeldPart, RequestPart, System };

const char* shareText(bool held) {
  return held ? "the handles accounts keep open" : "accounts' files, folders and data connections";
}

void report(Shortage shortage, int holds = 0) {
  const DescriptorShortageReport target = reportTarget.load();
  if (!target || occasionReported.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> guard(reportLock);
    const Clock::time_point now = Clock::now();
    if (occasionReported.load() || (everReported && now - lastReport < kShortageReportInterval)) return;
    occasionReported.store(true);
    everReported = true;
    lastReport = now;
  }
  const int limit = limitRead.load();
  char text[320];
  if (shortage == Shortage::System) {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    std::snprintf(text, sizeof text,
                  "Too many open files (socket error 10024) - the system gave no descriptor; the process may hold %llu",
                  static_cast<unsigned long long>(now.rlim_cur));
  } else if (shortage == Shortage::HeldPart || shortage == Shortage::RequestPart) {
    const bool held = shortage == Shortage::HeldPart;
    std::snprintf(text, sizeof text,
                  "Too many open files - an account holds its part of %s, %d of the %d descriptors they may hold "
                  "of %d; its further ones are refused, the rest stays for other accounts",
                  shareText(held), holds, shareSize(held ? DescriptorUse::Held : DescriptorUse::Request), limit);
  } else {
    const bool held = shortage == Shortage::Held;
    std::snprintf(text, sizeof text,
                  "Too many open files - %s have taken the %d descriptors they may hold of %d; further ones are "
                  "refused, the rest stays for %s",
                  shareText(held), held ? heldThreshold.load() : requestThreshold.load(), limit,
                  held ? "requests and new clients" : "the server and new clients");
  }
  const int saved = errno;
  target(text);
  errno = saved;
}

void relief() {
  if (occasionReported.load(std::memory_order_relaxed)) occasionReported.store(false);
}

// A server's own descriptor that landed among the numbers kept for requests moves above
// them while there is room there, so that connections do not use up the requests' room.
int placeServerDescriptor(int fd) {
  const int request = requestThreshold.load(std::memory_order_relaxed);
  if (fd < heldThreshold.load(std::memory_order_relaxed) || fd >= request) return fd;
  const int higher = ::fcntl(fd, F_DUPFD_CLOEXEC, request);
  if (higher < 0) return fd;
  ::close(fd);
  return higher;
}

// What accounts have claimed of one share: each holder's count (by its key) and their sum.
struct ShareTally {
  std::unordered_map<std::string, int> byHolder;
  int total = 0;
};
std::mutex claimLock;
ShareTally heldTally;     // under claimLock
ShareTally requestTally;  // under claimLock

ShareTally& tallyOf(DescriptorUse use) { return use == DescriptorUse::Held ? heldTally : requestTally; }

}  // namespace

DescriptorClaim::DescriptorClaim(DescriptorClaim&& other) noexcept
    : use_(other.use_), holder_(std::move(other.holder_)), count_(std::exchange(other.count_, 0)) {}

DescriptorClaim& DescriptorClaim::operator=(DescriptorClaim&& other) noexcept {
  if (this != &other) {
    release();
    use_ = other.use_;
    holder_ = std::move(other.holder_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

bool DescriptorClaim::take(DescriptorUse use, const DescriptorHolder& holder, int count) {
  release();
  if (use == DescriptorUse::Server || count <= 0) return true;
  const int share = shareSize(use);
  bool fits;
  int holds;
  {
    std::lock_guard<std::mutex> guard(claimLock);
    ShareTally& tally = tallyOf(use);
    auto [entry, added] = tally.byHolder.try_emplace(holder.key, 0);
    holds = entry->second;
    // Afterwards the holder may hold no more than the share leaves free.
    fits = share == INT_MAX || entry->second + count <= share - tally.total - count;
    if (fits) {
      entry->second += count;
      tally.total += count;
    } else if (added) {
      tally.byHolder.erase(entry);
    }
  }
  if (!fits) {
    report(use == DescriptorUse::Held ? Shortage::HeldPart : Shortage::RequestPart, holds);
    errno = EMFILE;
    return false;
  }
  use_ = use;
  holder_ = holder.key;
  count_ = count;
  return true;
}

void DescriptorClaim::release() {
  if (count_ <= 0) return;
  std::lock_guard<std::mutex> guard(claimLock);
  ShareTally& tally = tallyOf(use_);
  auto entry = tally.byHolder.find(holder_);
  if (entry != tally.byHolder.end()) {
    entry->second -= count_;
    if (entry->second <= 0) tally.byHolder.erase(entry);
  }
  tally.total -= count_;
  count_ = 0;
}

void initDescriptorReserve() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const int total = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  const int reserve = std::min(std::max(total / kDescriptorReserveDivisor, kDescriptorReserveMinimum), total / 4);
  limitRead.store(total);
  requestThreshold.store(total - reserve);
  heldThreshold.store(total - 2 * reserve);
  std::lock_guard<std::mutex> guard(reportLock);
  occasionReported.store(false);
  everReported = false;
}

int descriptorThreshold(DescriptorUse use) {
  switch (use) {
    case DescriptorUse::Request: return requestThreshold.load(std::memory_order_relaxed);
    case DescriptorUse::Held: return heldThreshold.load(std::memory_order_relaxed);
    default: return INT_MAX;
  }
}

int admitDescriptor(int fd, DescriptorUse use) {
  if (fd < 0) {
    if (isDescriptorShortage(errno)) noteSystemShortage();
    return -1;
  }
  if (use == DescriptorUse::Server) return placeServerDescriptor(fd);
  const int bound = descriptorThreshold(use);
  if (fd < bound) {
    relief();
    return fd;
  }
  // Every lower number was taken when fd was made; one may have come free since.
  const int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ::close(fd);
  if (lower >= 0 && lower < bound) {
    relief();
    return lower;
  }
  if (lower >= 0) ::close(lower);
  report(use == DescriptorUse::Held ? Shortage::Held : Shortage::Request);
  errno = EMFILE;
  return -1;
}

bool descriptorAvailable(DescriptorUse use) {
  if (descriptorThreshold(use) == INT_MAX) return true;
  const int probe = admitDescriptor(::open("/", O_PATH | O_CLOEXEC), use);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

void noteSystemShortage() { report(Shortage::System); }

bool isDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

void setDescriptorShortageReport(DescriptorShortageReport report) { reportTarget.store(report); }

}  // namespace plat
