// A TCP forwarder for development tools: listens on a 127.0.0.1 port and relays each
// connection, byte for byte in both directions, to one target address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace devtools {

class Forwarder {
 public:
  // Binds 127.0.0.1:listenPort (0 picks a free port) and starts relaying to
  // target, "host:port". On failure returns nullptr and sets `error`.
  static std::unique_ptr<Forwarder> start(uint16_t listenPort, const std::string& target,
                                          std::string* error);
  ~Forwarder();  // stops relaying and closes every connection
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  uint16_t port() const;

  struct Impl;
  explicit Forwarder(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devtools
