// Page servers on 127.0.0.1 for the scraper tests, each on a free port and stopped by
// its destructor:
//  - PageServer (cpp-httplib): pages with a chosen status, headers and body, gzip on
//    request, and the client port of every request so that tests can see reuse;
//  - RawServer (plain sockets): sends a fixed prefix of a response, then holds the
//    connection silent, for the stall cases that no ordinary server produces.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace florim::test {

struct Page {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Page(int status = 200, std::string body = "", Headers headers = {}, bool gzip = false)
      : status(status), body(std::move(body)), headers(std::move(headers)), gzip(gzip) {}

  int status = 200;
  std::string body;
  Headers headers;
  // Sent gzip-compressed with Content-Encoding: gzip (cpp-httplib compresses text/*
  // pages itself when asked; this makes it explicit and independent of that).
  bool gzip = false;
};

inline std::string gzipped(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

class PageServer {
 public:
  PageServer() {
    server_.set_keep_alive_max_count(1000);
    // A client that keeps its connection open holds up stop() for this long.
    server_.set_keep_alive_timeout(2);
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("PageServer: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("PageServer: not up");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void set(const std::string& path, Page page) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(page);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // The client port of each request for `path`, in order.
  std::vector<int> clientPorts(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = ports_.find(path);
    return it == ports_.end() ? std::vector<int>{} : it->second;
  }
  // The Accept-Encoding header of the last request for `path`.
  std::string acceptEncoding(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = encodings_.find(path);
    return it == encodings_.end() ? "" : it->second;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ports_[req.path].push_back(req.remote_port);
    encodings_[req.path] = req.get_header_value("Accept-Encoding");
    auto it = pages_.find(req.path);
    if (it == pages_.end()) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    const Page& page = it->second;
    res.status = page.status;
    for (const auto& [name, value] : page.headers) res.set_header(name.c_str(), value);
    if (page.gzip) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipped(page.body), "application/octet-stream");
    } else {
      res.set_content(page.body, "text/plain; version=0.0.4");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::map<std::string, std::vector<int>> ports_;
  std::map<std::string, std::string> encodings_;
};

class RawServer {
 public:
  // Sends `prefix` after reading a request, then keeps every connection open and silent.
  explicit RawServer(std::string prefix) : prefix_(std::move(prefix)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("RawServer: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The connections taken so far.
  int connections() const { return connections_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      clients_.push_back(c);
      ++connections_;
      // Read the request head, then answer with the prefix only.
      std::string request;
      char buf[4096];
      while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (!prefix_.empty()) (void)!::write(c, prefix_.data(), prefix_.size());
    }
  }

  std::string prefix_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> clients_;  // used by the server thread until it is joined
  std::thread thread_;
};

}  // namespace florim::test
