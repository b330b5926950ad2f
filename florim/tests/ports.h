// Loopback ports for tests: one that was free a moment ago, and one held bound so that
// it refuses every connection.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace florim::test {

// A port on 127.0.0.1 that refuses every connection while this lives: its socket is
// bound, so no other test running in parallel can take the port, but never listens.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot reserve a loopback port";
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Whether a listener could bind 127.0.0.1:port now.
inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port on 127.0.0.1 that nothing listened on a moment ago, for a peer to listen on.
// It is drawn below the kernel's range of ephemeral ports: a peer such as Kafka binds it
// seconds later, and in between any connection made on the machine, by this test or one
// running beside it, could otherwise get it as its own local port. Without room below
// that range, the kernel picks one.
inline uint16_t freePort() {
  constexpr int kFirst = 20000;
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  if (ephemeralLow - kFirst >= 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(kFirst, ephemeralLow - 1);
    for (int tries = 0; tries < 100; ++tries)
      if (const int p = port(pick); bindable(p)) return static_cast<uint16_t>(p);
  }
  const ClosedPort held;
  return held.port();
}

}  // namespace florim::test
