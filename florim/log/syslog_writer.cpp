// Unix datagram client of the local system logger.
#include "log/syslog_writer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace florim::log {
namespace {

// Keeps a connected datagram socket to the system logger and sends each message as one framed
// datagram. connect opens the socket through openSocket and hands the descriptor to a
// SyslogWriter, which owns it until it is moved from or destroyed. send frames the message and, if
// the socket fails, goes through reconnect for one more attempt. Failures come back as Error
// values carrying the system's text. Nothing here locks, so calls on one writer must be serialised
// by the caller.
std::string errnoText(int err) {
  return std::system_category().message(err);
}

// Opens a datagram socket connected to `path`; returns the descriptor or an Error.
Result<int> openSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its closing zero byte, which the zeroed `addr` supplies; a longer
  // one is refused before the copy could overrun sun_path.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Error{fmt::format("connect {}: {}", path, errnoText(ENAMETOOLONG))};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{fmt::format("socket: {}", errnoText(errno))};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved at once, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error{fmt::format("connect {}: {}", path, errnoText(err))};
  }
  return fd;
}

}  // namespace

Result<SyslogWriter> SyslogWriter::connect(std::string path, int facility, std::string tag) {
  auto fd = openSocket(path);
  if (!fd.ok()) return fd.error();
  return SyslogWriter(*fd, std::move(path), facility, std::move(tag));
}

SyslogWriter::SyslogWriter(int fd, std::string path, int facility, std::string tag)
    : fd_(fd), path_(std::move(path)), facility_(facility), tag_(std::move(tag)) {}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
SyslogWriter::SyslogWriter(SyslogWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      facility_(other.facility_),
      tag_(std::move(other.tag_)) {}

SyslogWriter& SyslogWriter::operator=(SyslogWriter&& other) noexcept {
  // Assigning to itself would otherwise close the descriptor it goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    facility_ = other.facility_;
    tag_ = std::move(other.tag_);
  }
  return *this;
}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SyslogWriter::frame(SyslogSeverity severity, std::string_view message,
                                std::time_t now) const {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&now, &tm);
  // For local7 (23) and err (3) this is 23 * 8 + 3 = 187.
  int pri = facility_ * 8 + static_cast<int>(severity);
  return fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: {}", pri, kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag_, ::getpid(), message);
}

Status SyslogWriter::reconnect() {
  // The new socket is opened before the old one is closed, so a failure leaves fd_ as it was.
  auto fd = openSocket(path_);
  if (!fd.ok()) return fd.error();
  if (fd_ >= 0) ::close(fd_);
  fd_ = *fd;
  return {};
}

Status SyslogWriter::send(SyslogSeverity severity, std::string_view message, std::time_t now) {
  std::string msg = frame(severity, message, now);
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
  if (fd_ >= 0 && ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return {};
  // The system logger may have been restarted: reconnect once and try again.
  if (Status s = reconnect(); !s.ok()) return s.error();
  if (::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return {};
  return Error{fmt::format("send {}: {}", path_, errnoText(errno))};
}

SyslogSeverity severityOf(Level level) {
  switch (level) {
    case Level::panic:
    case Level::fatal:
      return SyslogSeverity::crit;
    case Level::error:
      return SyslogSeverity::err;
    case Level::warning:
      return SyslogSeverity::warning;
    case Level::info:
      return SyslogSeverity::info;
    case Level::debug:
      return SyslogSeverity::debug;
    case Level::trace:
      return SyslogSeverity::notice;
  }
  return SyslogSeverity::info;
}

}  // namespace florim::log
