// The descriptor reserve under a lowered limit, in a child process of its own so no
// other test runs short: accounts' descriptors and sockets stay below their thresholds
// (moved down when a lower number has come free), the server's own keep above the
// requests' room while they can and reach the limit, and a shortage is reported once
// however often it is met.
#include "platform/descriptor_reserve.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace plat {
namespace {

constexpr int kLimit = 256;  // an eighth is below the minimum: 64 kept for each range
constexpr int kHeld = kLimit - 2 * kDescriptorReserveMinimum;
constexpr int kRequest = kLimit - kDescriptorReserveMinimum;

std::vector<std::string> reports;
void recordReport(const char* text) { reports.emplace_back(text); }

int openRoot() { return ::open("/", O_PATH | O_CLOEXEC); }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Takes descriptors for use until one is refused; the numbers taken.
std::vector<int> fill(DescriptorUse use) {
  std::vector<int> taken;
  for (int fd; (fd = admitDescriptor(openRoot(), use)) >= 0;) taken.push_back(fd);
  return taken;
}

// The child's checks; its exit code is the number that failed.
int checkUnderLowLimit() {
  int failed = 0;
  auto check = [&failed](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failed;
    }
  };
  rlimit low{kLimit, kLimit};
  check(setrlimit(RLIMIT_NOFILE, &low) == 0, "lower the limit");
  check(net::wsaStartup() == 0, "start the socket layer before descriptors run short");
  initDescriptorReserve();
  setDescriptorShortageReport(recordReport);
  check(descriptorThreshold(DescriptorUse::Held) == kHeld && descriptorThreshold(DescriptorUse::Request) == kRequest &&
            descriptorThreshold(DescriptorUse::Server) == INT_MAX,
        "thresholds");

  const std::vector<int> held = fill(DescriptorUse::Held);
  check(errno == EMFILE, "a refusal reads as too many open files");
  bool below = true;
  for (int fd : held) below = below && fd < kHeld;
  bool full = true;
  for (int fd = 0; fd < kHeld; ++fd) full = full && isOpen(fd);
  check(below && full && !held.empty(), "held descriptors take every number below their threshold, none above");
  check(!descriptorAvailable(DescriptorUse::Held) && descriptorAvailable(DescriptorUse::Request),
        "requests still find room when held handles are full");

  // A number come free below the threshold takes a descriptor made above it.
  ::close(held[held.size() / 2]);
  const int high = ::fcntl(held.front(), F_DUPFD_CLOEXEC, kRequest);
  const int moved = admitDescriptor(high, DescriptorUse::Held);
  check(moved == held[held.size() / 2] && !isOpen(high), "moved down to the number come free");

  const int own = admitDescriptor(openRoot(), DescriptorUse::Server);
  check(own >= kRequest, "the server's own descriptor moves above the requests' room");

  const std::vector<int> requests = fill(DescriptorUse::Request);
  bool between = !requests.empty();
  for (int fd : requests) between = between && fd >= kHeld && fd < kRequest;
  check(between && static_cast<int>(requests.size()) == kRequest - kHeld,
        "requests take every number between the two thresholds");
  check(net::createSocket(DescriptorUse::Request) == net::kInvalidSocket && net::wsaGetLastError() == net::kWsaeMFile,
        "an account's socket is refused as WSAEMFILE");
  check(net::createSocket() != net::kInvalidSocket, "the server's own socket is made");

  int last = -1;
  for (int fd; (fd = openRoot()) >= 0;) last = fd;
  check(last == kLimit - 1, "the server's own descriptors reach the limit");
  check(admitDescriptor(openRoot(), DescriptorUse::Request) < 0 && errno == EMFILE, "the system's refusal passes");

  // One report for the whole shortage; a descriptor taken and then refused again within
  // the report interval adds none.
  ::close(requests.front());
  check(admitDescriptor(openRoot(), DescriptorUse::Request) >= 0, "a freed number is taken again");
  check(admitDescriptor(openRoot(), DescriptorUse::Request) < 0, "and the next refused");
  check(reports.size() == 1 && reports[0].find("Too many open files") == 0, "reported once, as too many open files");
  for (const std::string& text : reports) std::fprintf(stderr, "report: %s\n", text.c_str());
  return failed;
}

// The accounts' claims under the low limit (a share of 128 handles and 64 for requests):
// each account takes at most what it leaves free to the others, so a later one always
// finds room, and what is given back serves the others again.
int checkClaims() {
  int failed = 0;
  rlimit low{kLimit, kLimit};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
  initDescriptorReserve();
  setDescriptorShortageReport(recordReport);
  std::map<std::string, std::vector<DescriptorClaim>> claims;
  // Claims of count for holder until one is refused: how many were taken.
  auto takeAll = [&claims](DescriptorUse use, const std::string& holder, int count) {
    int taken = 0;
    for (DescriptorClaim claim; claim.take(use, DescriptorHolder{holder}, count); ++taken)
      claims[holder].push_back(std::move(claim));
    return taken;
  };
  struct Step {
    DescriptorUse use;
    const char* holder;
    int count;
    int taken;
    const char* what;
  };
  const Step steps[] = {
      {DescriptorUse::Held, "alice", 1, 64, "alone, an account holds half the handles' share"},
      {DescriptorUse::Held, "alice", 1, 0, "and no more, whatever its sessions ask"},
      {DescriptorUse::Held, "", 1, 32, "no account, as one holder, half of what is left"},
      {DescriptorUse::Held, "bob", 1, 16, "the next account half of what is left then"},
      {DescriptorUse::Request, "alice", 2, 16, "the requests' share is split alike, two at a time"},
      {DescriptorUse::Request, "bob", 2, 8, "and a later account still finds room there"},
  };
  for (const Step& step : steps) {
    const int taken = takeAll(step.use, step.holder, step.count);
    if (taken != step.taken) {
      std::fprintf(stderr, "failed: %s (%d taken)\n", step.what, taken);
      ++failed;
    }
  }
  if (errno != EMFILE) ++failed;
  // alice gives back what she holds: bob may now grow up to what he leaves free beside
  // no account's 32.
  claims["alice"].clear();
  const int more = takeAll(DescriptorUse::Held, "bob", 1);
  if (more != 48 - 16) {
    std::fprintf(stderr, "failed: released claims serve others (%d taken)\n", more);
    ++failed;
  }
  // The report tells of alice's part, not of a share used up (alice was the first refused).
  const std::string part =
      "Too many open files - an account holds its part of the handles accounts keep open, 64 of the 128 "
      "descriptors they may hold of 256; its further ones are refused, the rest stays for other accounts";
  if (reports.size() != 1 || reports[0] != part) {
    std::fprintf(stderr, "failed: a refused claim is reported once, as the account's part (%zu reports%s%s)\n",
                 reports.size(), reports.empty() ? "" : ": ", reports.empty() ? "" : reports[0].c_str());
    ++failed;
  }
  return failed;
}

TEST(DescriptorReserve, AccountsKeepToTheirShareUnderALowLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(checkUnderLowLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(DescriptorReserve, EachAccountLeavesOthersRoomInEveryShare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(checkClaims()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plat
