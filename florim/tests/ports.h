// Loopback ports for tests: one that was free a moment ago, and one held bound so that
// it refuses every connection.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

// A port on 127.0.0.1 that nothing listened on a moment ago, for a peer to listen on.
inline uint16_t freePort() {
  const ClosedPort held;
  return held.port();
}

}  // namespace florim::test
