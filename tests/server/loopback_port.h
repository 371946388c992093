// A loopback port for tests that start listeners of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace ornix::test_support {

// A loopback port nobody listens on, never handed out twice in this process.
// The kernel picks it, so ports picked for other test processes at the same
// moment are spread over the whole range and rarely meet.
inline uint16_t freePort() {
  static std::mutex lock;
  static std::set<uint16_t> given;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) continue;
    std::lock_guard<std::mutex> guard(lock);
    if (given.insert(ntohs(address.sin_port)).second) return ntohs(address.sin_port);
  }
}

}  // namespace ornix::test_support
