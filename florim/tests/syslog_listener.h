// Test helper: a Unix datagram socket in a fresh temporary directory that plays
// the system logger, with bounded waits for what arrives.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace florim::test {

class SyslogListener {
 public:
  SyslogListener() {
    char tmpl[] = "/tmp/florim-syslog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/log";
    bind();
  }
  ~SyslogListener() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }

  // The next datagram, or nullopt when none arrives within `timeoutMs`.
  std::optional<std::string> receive(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Closes the socket and removes its file, as a stopped system logger would.
  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  // Listens again at the same path, as a restarted system logger would.
  void restart() {
    stop();
    bind();
  }

 private:
  void bind() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
};

}  // namespace florim::test
