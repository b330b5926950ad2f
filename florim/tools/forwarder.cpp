// The development tools' TCP forwarder; see forwarder.h. One relay thread polls the
// listener and every connection pair; a write blocks the relay until the peer takes the
// bytes, which is fine for development traffic.
#include "forwarder.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "c_free.h"

namespace devtools {
namespace {

// Relays TCP connections from a loopback listener to one target, using a single thread that owns
// the connection pairs. Forwarder::start splits the target, binds the listener, creates the stop
// descriptor and only then launches Impl::run, so the thread finds its state complete. Each round
// of run polls all descriptors, moves waiting bytes, drops finished pairs and then accepts at most
// one client. The destructor signals the stop descriptor and joins the thread before Impl is
// destroyed. Fd owns one descriptor and closes it when it goes out of scope, which is how
// connections and early returns are cleaned up.
class Fd {
 public:
  Fd() = default;
  // Takes ownership. A negative value means no descriptor, so the result of a failed system call
  // can be wrapped first and tested afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this check, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno, so it has to be called before another system call can change it.
std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Repeats send until all bytes are taken, since one call may accept fewer: if 20000 of 65536 go
// out, the next call starts at the remaining 45536.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Fd connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Fd();
  std::unique_ptr<addrinfo, florim::Free<::freeaddrinfo>> list(found);
  // Addresses are tried in resolver order, IPv4 and IPv6 alike, and the first that connects wins.
  // A socket that fails is closed at the end of its pass.
  for (addrinfo* a = list.get(); a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
  }
  return Fd();
}

}  // namespace

struct Forwarder::Impl {
  Fd listener;
  Fd stop;  // eventfd: written once to end the relay thread
  std::string host, port;
  uint16_t boundPort = 0;
  std::vector<std::pair<Fd, Fd>> pairs;
  std::thread relay;

  void run() {
    char buf[64 * 1024];
    for (;;) {
      // The list is rebuilt each round because pairs come and go. Stop is entry 0, the listener
      // entry 1, and pair i holds entries 2 + 2 * i and 3 + 2 * i, so pair 3 has 8 and 9.
      std::vector<pollfd> fds{{stop.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      for (auto& [a, b] : pairs) {
        fds.push_back({a.get(), POLLIN, 0});
        fds.push_back({b.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      // Finished pairs are only marked during the scan; erasing them there would shift the later
      // pairs away from their poll entries.
      std::vector<bool> closed(pairs.size(), false);
      for (size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& p = fds[2 + 2 * i + side];
          if (closed[i] || !p.revents) continue;
          int from = side == 0 ? pairs[i].first.get() : pairs[i].second.get();
          int to = side == 0 ? pairs[i].second.get() : pairs[i].first.get();
          ssize_t n = ::recv(from, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          // End of stream or an error on either side finishes the whole pair, and its second side
          // is then skipped.
          if (n <= 0 || !sendAll(to, buf, static_cast<size_t>(n))) closed[i] = true;
        }
      }
      // Going from the back keeps the indexes still to be visited valid. Erasing a pair closes
      // both its sockets.
      for (size_t i = pairs.size(); i-- > 0;)
        if (closed[i]) pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      // Accepting comes last because a new pair has no entry in this round's fds or closed; it is
      // polled from the next round on.
      if (fds[1].revents & POLLIN) {
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        Fd upstream = connectTo(host, port);
        // If the target cannot be reached, client goes out of scope and its connection is closed.
        if (upstream) pairs.emplace_back(std::move(client), std::move(upstream));
      }
    }
  }
};

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Forwarder> Forwarder::start(uint16_t listenPort, const std::string& target,
                                            std::string* error) {
  auto impl = std::make_unique<Impl>();
  // The last colon separates the port, so "db:3306" gives host "db" and port "3306".
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    *error = "forward target " + target + " has no port";
    return nullptr;
  }
  impl->host = target.substr(0, colon);
  impl->port = target.substr(colon + 1);

  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) {
    *error = errnoText("socket");
    return nullptr;
  }
  int one = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errnoText(("bind 127.0.0.1:" + std::to_string(listenPort)).c_str());
    return nullptr;
  }
  if (::listen(impl->listener.get(), 64) != 0) {
    *error = errnoText("listen");
    return nullptr;
  }
  // Asks the socket for its actual port, which matters when listenPort is 0 and the system picked
  // one.
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl->boundPort = ntohs(addr.sin_port);
  impl->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) {
    *error = errnoText("eventfd");
    return nullptr;
  }
  // The thread refers to the Impl object itself, not to the local pointer. Moving the unique_ptr
  // into the Forwarder leaves that object at the same address.
  Impl& d = *impl;
  impl->relay = std::thread([&d] { d.run(); });
  return std::make_unique<Forwarder>(std::move(impl));
}

Forwarder::~Forwarder() {
  uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  // The thread uses the descriptors and pairs in Impl, so it must have ended before impl_ is
  // destroyed.
  if (impl_->relay.joinable()) impl_->relay.join();
}

uint16_t Forwarder::port() const {
  return impl_->boundPort;
}

}  // namespace devtools
