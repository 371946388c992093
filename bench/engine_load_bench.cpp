// Load on the network engine: N idle connections held at once, then data
// moved over M of them; and how long a neighbour waits beside busy clients.
//
// The engine runs in a child process, as it does in ornixd: a network server
// with its listening thread and workers, behind a small echo front end that
// greets each connection with one byte. A connection whose first byte is 'D'
// has its input dropped as it arrives instead (an upload). The parent is the
// client.
// BM_EngineLoad reports connections held, the server process's resident memory
// and its CPU use while the connections idle, its worker count, and the echo
// throughput. Arguments: {idle connections, active connections}; ORNIX_LOAD_IDLE
// and ORNIX_LOAD_ACTIVE override the first case.
// BM_NeighbourLatency reports the median and 99th percentile of a neighbour's
// request-to-echo time ("NOOP") beside N clients that send 8 KiB bursts, or
// beside N uploads. Arguments: {clients, 0 bursts / 1 uploads}.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_model.h"
#include "server/engine/net_server.h"

namespace ornix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 200;                     // connections opened before their greetings are read
constexpr int kEchoBytes = 1 << 20;             // per active connection
constexpr auto kIdleSample = std::chrono::seconds(10);

// ---- the server side ----------------------------------------------------------------

constexpr int kStateEcho = 1;
constexpr int kStateDrop = 2;

int sink(Connection* connection, const char* data, int length) {
  if (length <= 0) return 0;
  if (connection->frontEndState == kStateEcho && connection->session.receiveQueue.total == 0 && data[0] == 'D')
    connection->frontEndState = kStateDrop;
  if (connection->frontEndState != kStateDrop) appendQueueBytes(&connection->session.receiveQueue, data, length);
  return 0;
}

int source(Connection* connection, char* buffer, int* length, int capacity) {
  *length = takeQueueBytes(&connection->session.sendQueue, buffer, capacity);
  return *length > 0 ? 0 : 1;
}

int echoFrontEnd(Connection* connection, int) {
  const uint32_t signals = connection->handledSignals;
  const uint32_t events = connection->networkEvents.networkEvents;
  if (connection->frontEndState == 0) {
    connection->receiveSink = sink;
    connection->sendSource = source;
    connection->frontEndState = kStateEcho;
    appendQueueBytes(&connection->session.sendQueue, "+", 1);
    return HandlerResultSend;
  }
  if ((signals & SignalIoReady) && connection->session.receiveQueue.total > 0) {
    char piece[kChunkSize];
    while (int n = takeQueueBytes(&connection->session.receiveQueue, piece, sizeof piece))
      appendQueueBytes(&connection->session.sendQueue, piece, n);
    return HandlerResultSend;
  }
  if ((events & plat::net::kFdRead) && connection->networkEvents.errorCode[plat::net::kFdReadBit] == 0)
    return HandlerResultReceive;
  if ((events & plat::net::kFdClose) || (signals & SignalIdleTimeout)) return HandlerResultClose;
  return HandlerResultWait;
}

int noDataConnections(Connection*, int) { return HandlerResultClose; }

void raiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The child: serves until the control pipe closes; a 'w' on it asks for the worker count.
[[noreturn]] void runServer(uint16_t port, int control, int report) {
  raiseOpenFileLimit();
  DomainRoot root;
  Domain* domain = addDomain(&root, "load", 1, "127.0.0.1", port, ProtocolFtp);
  ListenerList listeners;
  ListenerEntry* entry = appendListenerEntry(&listeners);
  std::snprintf(entry->address, sizeof entry->address, "127.0.0.1");
  entry->port = port;
  entry->domain = domain;
  NetServer* server = initNetServer(nullptr, 0);
  // Every client is admitted: the domain has no filter.
  int started = startListening(server, &listeners, [](uint32_t, Domain*) { return 1; }, echoFrontEnd,
                               noDataConnections, 300, 1);
  (void)!write(report, &started, sizeof started);
  char command;
  while (read(control, &command, 1) == 1) {
    int workers = getWorkerCount(server);
    (void)!write(report, &workers, sizeof workers);
  }
  stopListening(server);
  releaseNetServer(server);
  clearListenerList(&listeners);
  clearDomains(&root);
  _exit(0);
}

// ---- the client side -------------------------------------------------------------------

uint16_t pickPort() {
  for (uint16_t port = 24000;; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool readGreeting(int fd) {
  pollfd p = {fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == '+';
}

long processTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state, then 10 fields before utime and stime.
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Sends kEchoBytes over each connection and reads the echo; the seconds taken.
double echoOver(const std::vector<int>& fds) {
  struct Flow {
    int fd;
    long sent = 0, received = 0;
  };
  std::vector<Flow> flows;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    flows.push_back({fd});
  }
  std::vector<char> out(65536, 'e'), in(65536);
  const auto begin = Clock::now();
  size_t done = 0;
  while (done < flows.size()) {
    std::vector<pollfd> polls;
    for (Flow& flow : flows) {
      if (flow.received >= kEchoBytes) continue;
      polls.push_back({flow.fd, static_cast<short>(POLLIN | (flow.sent < kEchoBytes ? POLLOUT : 0)), 0});
    }
    if (::poll(polls.data(), polls.size(), 10000) <= 0) break;
    size_t index = 0;
    for (Flow& flow : flows) {
      if (flow.received >= kEchoBytes) continue;
      const short revents = polls[index++].revents;
      if ((revents & POLLOUT) && flow.sent < kEchoBytes) {
        ssize_t n = ::send(flow.fd, out.data(), std::min<long>(out.size(), kEchoBytes - flow.sent), MSG_NOSIGNAL);
        if (n > 0) flow.sent += n;
      }
      if (revents & POLLIN) {
        ssize_t n = ::recv(flow.fd, in.data(), in.size(), 0);
        if (n > 0) flow.received += n;
        if (flow.received >= kEchoBytes) ++done;
      }
    }
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

struct ServerChild {
  pid_t pid = -1;
  int control = -1;
  int report = -1;
};

// Starts the engine in a child process; pid -1 when it did not start.
ServerChild startServerChild(uint16_t port) {
  ServerChild child;
  int control[2], report[2];
  if (::pipe(control) != 0 || ::pipe(report) != 0) return child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    runServer(port, control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  child.control = control[1];
  child.report = report[0];
  int started = 1;
  if (::read(child.report, &started, sizeof started) != sizeof started || started != 0) {
    ::close(child.control);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.report);
    child.pid = -1;
  }
  return child;
}

void stopServerChild(ServerChild& child) {
  ::close(child.control);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.report);
}

void BM_EngineLoad(benchmark::State& state) {
  const int idleCount = static_cast<int>(state.range(0));
  const int activeCount = static_cast<int>(state.range(1));
  raiseOpenFileLimit();
  for (auto _ : state) {
    const uint16_t port = pickPort();
    ServerChild server = startServerChild(port);
    if (server.pid < 0) {
      state.SkipWithError("the server did not start");
      return;
    }
    const pid_t child = server.pid;

    std::vector<int> idle;
    int held = 0;
    for (int i = 0; i < idleCount; i += kBatch) {
      std::vector<int> batch;
      for (int j = i; j < std::min(idleCount, i + kBatch); ++j) {
        const int fd = connectTo(port);
        if (fd >= 0) batch.push_back(fd);
      }
      for (int fd : batch) {
        if (readGreeting(fd)) ++held;
        idle.push_back(fd);
      }
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the start-up settle
    const long ticksBefore = processTicks(child);
    std::this_thread::sleep_for(kIdleSample);
    const long ticksAfter = processTicks(child);
    const double idleSeconds = std::chrono::duration<double>(kIdleSample).count();
    const double idleCpu = 100.0 * static_cast<double>(ticksAfter - ticksBefore) /
                           (static_cast<double>(sysconf(_SC_CLK_TCK)) * idleSeconds);
    const long rssIdle = residentKilobytes(child);
    int workers = 0;
    (void)!::write(server.control, "w", 1);
    (void)!::read(server.report, &workers, sizeof workers);

    std::vector<int> active;
    for (int i = 0; i < activeCount; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0 && readGreeting(fd)) active.push_back(fd);
    }
    const double seconds = echoOver(active);
    const long rssBusy = residentKilobytes(child);

    for (int fd : idle) ::close(fd);
    for (int fd : active) ::close(fd);
    stopServerChild(server);

    state.SetIterationTime(seconds);
    state.counters["held"] = held;
    state.counters["workers"] = workers;
    state.counters["rss_idle_MB"] = static_cast<double>(rssIdle) / 1024.0;
    state.counters["rss_busy_MB"] = static_cast<double>(rssBusy) / 1024.0;
    state.counters["idle_cpu_pct"] = idleCpu;
    state.counters["echo_MBps"] =
        seconds > 0 ? 2.0 * activeCount * kEchoBytes / (1024.0 * 1024.0) / seconds : 0.0;
    std::printf("held %d of %d idle connections on %d workers: %.1f MB resident, %.2f %% CPU while idle; "
                "%d active connections echoed %d KiB each in %.2f s (%.1f MB resident)\n",
                held, idleCount, workers, rssIdle / 1024.0, idleCpu, static_cast<int>(active.size()),
                kEchoBytes / 1024, seconds, rssBusy / 1024.0);
  }
}

// ---- a neighbour beside busy clients --------------------------------------------------------

constexpr int kBurstBytes = 8192;               // exactly one receive buffer
constexpr auto kBurstPause = std::chrono::milliseconds(10);
constexpr int kNeighbourRequests = 400;
constexpr auto kNeighbourPause = std::chrono::milliseconds(5);

// Keeps every load connection busy until stop: 8 KiB bursts with pauses, or a
// steady stream as fast as the server takes it.
void driveLoad(const std::vector<int>& fds, bool uploads, const std::atomic<bool>& stop) {
  std::vector<char> block(uploads ? 65536 : kBurstBytes, 'b');
  while (!stop.load()) {
    if (!uploads) {
      for (int fd : fds) (void)::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(kBurstPause);
      continue;
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLOUT, 0});
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (const pollfd& p : polls)
      if (p.revents & POLLOUT) (void)::send(p.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

// One request's round trip in milliseconds; negative when the echo did not come.
double neighbourRoundTrip(int fd) {
  static const char kRequest[] = "NOOP\r\n";
  const auto begin = Clock::now();
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) return -1;
  size_t got = 0;
  char in[64];
  while (got < sizeof kRequest - 1) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void BM_NeighbourLatency(benchmark::State& state) {
  const int loadCount = static_cast<int>(state.range(0));
  const bool uploads = state.range(1) != 0;
  raiseOpenFileLimit();
  for (auto _ : state) {
    const uint16_t port = pickPort();
    ServerChild child = startServerChild(port);
    if (child.pid < 0) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::vector<int> load;
    for (int i = 0; i < loadCount; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0 && readGreeting(fd) && ::send(fd, "D", 1, MSG_NOSIGNAL) == 1)
        load.push_back(fd);
      else if (fd >= 0)
        ::close(fd);
    }
    const int neighbour = connectTo(port);
    const bool greeted = neighbour >= 0 && readGreeting(neighbour);
    const int one = 1;
    if (neighbour >= 0) ::setsockopt(neighbour, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::atomic<bool> stop{false};
    std::thread driver(driveLoad, std::cref(load), uploads, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the load under way
    std::vector<double> times;
    for (int i = 0; greeted && i < kNeighbourRequests; ++i) {
      const double ms = neighbourRoundTrip(neighbour);
      if (ms < 0) break;
      times.push_back(ms);
      std::this_thread::sleep_for(kNeighbourPause);
    }
    stop = true;
    driver.join();
    for (int fd : load) ::close(fd);
    if (neighbour >= 0) ::close(neighbour);
    stopServerChild(child);
    if (times.size() < static_cast<size_t>(kNeighbourRequests)) {
      state.SkipWithError("the neighbour's requests were not all answered");
      return;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.SetIterationTime(median / 1000.0);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = times.back();
    std::printf("neighbour beside %d %s (%zu connected): median %.2f ms, p99 %.2f ms, max %.2f ms\n", loadCount,
                uploads ? "uploads" : "clients sending 8 KiB bursts", load.size(), median, p99, times.back());
  }
}

// {0, 0} is the same neighbour alone: the machine's own noise floor for the other rows.
BENCHMARK(BM_NeighbourLatency)->Args({0, 0})->Args({36, 0})->Args({36, 1})->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void loadArguments(benchmark::internal::Benchmark* benchmark) {
  const char* idle = std::getenv("ORNIX_LOAD_IDLE");
  const char* active = std::getenv("ORNIX_LOAD_ACTIVE");
  benchmark->Args({idle ? std::atol(idle) : 5000, active ? std::atol(active) : 50});
}

BENCHMARK(BM_EngineLoad)->Apply(loadArguments)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ornix

BENCHMARK_MAIN();
