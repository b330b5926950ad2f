// The scrapers' HTTP client against real servers on 127.0.0.1: headers, gzip,
// redirects, connection reuse across many targets, the body limit, transfers that go
// silent, and transfers that a stop cuts short.
#include "scraper/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "http_fixture.h"
#include "time_limits.h"

namespace florim::scraper {
namespace {

using florim::test::Page;
using florim::test::PageServer;
using florim::test::RawServer;
using namespace std::chrono_literals;

std::unique_ptr<HttpClient> client(std::chrono::seconds stall = 60s,
                                   std::size_t bodyLimit = HttpClient::Options{}.bodyLimit) {
  HttpClient::Options options;
  options.stallTimeout = stall;
  options.bodyLimit = bodyLimit;
  auto c = HttpClient::create(options);
  if (!c) ADD_FAILURE() << c.error().text;
  return std::move(*c);
}

constexpr std::size_t kMiB = 1 << 20;
const std::string kLine = "db_rows_total{table=\"t\"} 1\n";

// `kLine` repeated up to `size` bytes, gzip-compressed as it is made: the test never
// holds the page it stands for.
std::string gzipRepeated(std::size_t size) {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += kLine;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  char buf[64 * 1024];
  for (std::size_t done = 0;;) {
    const std::size_t n = std::min(chunk.size(), size - done);
    done += n;
    z.next_in = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_in = static_cast<uInt>(n);
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      deflateEnd(&z);
      if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
      return out;
    }
  }
}

// A whole response with `body` as it goes on the wire.
std::string response(const std::string& body, bool gzip) {
  return "HTTP/1.1 200 OK\r\n" + std::string(gzip ? "Content-Encoding: gzip\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True when `body` is `kLine` repeated and cut at `size` bytes.
bool isRepeatedLine(std::string_view body, std::size_t size) {
  if (body.size() != size) return false;
  for (std::size_t at = 0; at < size; at += kLine.size())
    if (body.compare(at, kLine.size(), kLine, 0, std::min(kLine.size(), size - at)) != 0)
      return false;
  return true;
}

// The kB of the line `key` of /proc/self/status.
long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(HttpClient, StatusBodyAndHeadersByAnyCase) {
  PageServer server;
  server.set("/metrics", {404,
                          "404 page not found\n",
                          {{"X-Tessel-Cluster-Id", "7f3a"},
                           {"X-Tessel-Cluster-Id", "second"},
                           {"x-tessel-role-port", "leaf:3307"}}});
  auto http = client();
  Body body = "junk from an earlier page";
  auto r = http->fetch(server.url("/metrics"), body, BodyPolicy::always);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.ok());
  EXPECT_TRUE(r->bodyRead);
  EXPECT_EQ(body, "404 page not found\n");
  EXPECT_EQ(http->header("x-tessel-cluster-id"), "7f3a");
  EXPECT_EQ(http->header("X-TESSEL-ROLE-PORT"), "leaf:3307");
  EXPECT_EQ(http->header("X-Tessel-Cluster-name"), "");
  EXPECT_EQ(server.acceptEncoding("/metrics"), "gzip");
}

TEST(HttpClient, GzipIsDecoded) {
  PageServer server;
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "db_rows_total{table=\"t" + std::to_string(i) + "\"} 1\n";
  server.set("/gz", {200, text, {}, true});
  auto http = client();
  Body body;
  auto r = http->fetch(server.url("/gz"), body, BodyPolicy::always);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->body.ok());
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(std::string_view(body) == text);
  // The headers give only the compressed length: the next body starts with the room of
  // the largest one read so far, rather than grow (and copy itself) as it arrives.
  Body next;
  r = http->fetch(server.url("/gz"), next, BodyPolicy::always);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(std::string_view(next) == text);
  EXPECT_EQ(next.capacity(), text.size());
}

TEST(HttpClient, Redirects) {
  PageServer server;
  server.set("/final", {200, "final page", {{"X-Tessel-Cluster-Id", "final"}}});
  server.set("/hop0", {302, "moved", {{"Location", "/final"}, {"X-Tessel-Cluster-Id", "hop"}}});
  for (int i = 1; i <= 11; ++i)
    server.set("/hop" + std::to_string(i),
               {i % 2 ? 301 : 307, "", {{"Location", "/hop" + std::to_string(i - 1)}}});
  server.set("/ftp", {302, "", {{"Location", "ftp://127.0.0.1/x"}}});
  server.set("/nowhere", {302, "no location"});

  const struct {
    int line;
    std::string path;
    BodyPolicy policy;
    std::string wantError;  // start of the error text; empty for success
    std::string wantBody;
  } cases[] = {
      // Redirects are not the response, so a policy that wants 200 follows them.
      {__LINE__, "/hop0", BodyPolicy::onlyIf200, "", "final page"},
      // Ten redirects are followed, the eleventh is not.
      {__LINE__, "/hop9", BodyPolicy::onlyIf200, "", "final page"},
      {__LINE__, "/hop10", BodyPolicy::always, "Maximum (10) redirects followed", ""},
      {__LINE__, "/ftp", BodyPolicy::always, "Protocol \"ftp\" not supported", ""},
      // A redirect status without a place to go is the response itself.
      {__LINE__, "/nowhere", BodyPolicy::always, "", "no location"},
      {__LINE__, "/nowhere", BodyPolicy::onlyIf200, "", ""},
  };
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Body body;
    auto r = http->fetch(server.url(c.path), body, c.policy);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.substr(0, c.wantError.size()), c.wantError) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(std::string_view(body), c.wantBody);
  }
  // The headers are those of the last response.
  Body body;
  ASSERT_TRUE(http->fetch(server.url("/hop0"), body, BodyPolicy::always));
  EXPECT_EQ(http->header("X-Tessel-Cluster-Id"), "final");
}

// More targets than curl keeps connections for by default: each must still find its
// connection open on the next round.
TEST(HttpClient, ConnectionsAreReusedAcrossManyTargets) {
  constexpr int kTargets = 8;
  std::vector<std::unique_ptr<PageServer>> servers;
  for (int i = 0; i < kTargets; ++i) {
    servers.push_back(std::make_unique<PageServer>());
    servers.back()->set("/metrics", {200, "up 1\n"});
  }
  auto http = client();
  Body body;
  for (int round = 0; round < 3; ++round)
    for (auto& s : servers) ASSERT_TRUE(http->fetch(s->url("/metrics"), body, BodyPolicy::always));
  for (int i = 0; i < kTargets; ++i) {
    SCOPED_TRACE(i);
    const std::vector<int> ports = servers[i]->clientPorts("/metrics");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);
  }
}

// An exporter that redirects to a new query string every time is still one origin.
TEST(HttpClient, ConnectionCacheIsKeptPerOrigin) {
  PageServer server, other;
  server.set("/final", {200, "up 1\n"});
  other.set("/metrics", {200, "up 1\n"});
  auto http = client();
  Body body;
  for (int i = 0; i < 50; ++i) {
    server.set("/hop", {302, "", {{"Location", "/final?n=" + std::to_string(i)}}});
    auto r = http->fetch(server.url("/hop?since=" + std::to_string(i)), body, BodyPolicy::always);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(body, "up 1\n");
  }
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/final";
  ASSERT_TRUE(http->fetch(upper, body, BodyPolicy::always));
  EXPECT_EQ(http->originCount(), 1u);
  const std::vector<int> ports = server.clientPorts("/final");
  ASSERT_EQ(ports.size(), 51u);
  EXPECT_EQ(ports.back(), ports.front());  // one connection served them all

  ASSERT_TRUE(http->fetch(other.url("/metrics"), body, BodyPolicy::always));
  EXPECT_EQ(http->originCount(), 2u);

  // Loopback addresses other than 127.0.0.1 refuse at once; each is an origin of its
  // own, up to the cap.
  for (int i = 2; i < 2 + 2 * static_cast<int>(HttpClient::kMaxOrigins); ++i) {
    const std::string url =
        "http://127.0.0." + std::to_string(i) + ":" + std::to_string(server.port()) + "/metrics";
    EXPECT_FALSE(http->fetch(url, body, BodyPolicy::always)) << url;
  }
  EXPECT_EQ(http->originCount(), HttpClient::kMaxOrigins);
}

TEST(HttpClient, BodyLimit) {
  // The client gives up on a body while the server may still be writing it.
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t kDefault = HttpClient::Options{}.bodyLimit;
  ASSERT_EQ(kDefault, 256 * kMiB);
  const struct {
    int line;
    std::size_t size;  // of the page after decoding
    bool gzip;
    std::size_t limit;
    std::string limitText;  // empty: the page arrives whole
  } cases[] = {
      {__LINE__, 4 * kMiB, true, kMiB, "1 MiB"},
      {__LINE__, 4 * kMiB, false, kMiB, "1 MiB"},
      {__LINE__, kMiB + 1, true, kMiB, "1 MiB"},
      {__LINE__, 5000, false, 4096, "4 KiB"},
      {__LINE__, 5000, false, 4000, "4000 bytes"},
      {__LINE__, kMiB, true, kMiB, ""},  // exactly the limit
      {__LINE__, 4 * kMiB, true, 4 * kMiB + 1, ""},
      {__LINE__, 100 * kMiB, true, kDefault, ""},
  };
  PageServer next;
  next.set("/metrics", {200, "up 1\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string wire;
    if (c.gzip) {
      wire = gzipRepeated(c.size);
    } else {
      while (wire.size() < c.size) wire += kLine;
      wire.resize(c.size);
    }
    RawServer server(response(wire, c.gzip));
    auto http = client(10s, c.limit);
    Body body;
    auto r = http->fetch(server.url("/metrics"), body, BodyPolicy::always);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    if (c.limitText.empty()) {
      EXPECT_TRUE(r->body.ok()) << r->body.error().text;
      EXPECT_TRUE(isRepeatedLine(body, c.size));
    } else {
      ASSERT_FALSE(r->body.ok());
      EXPECT_EQ(r->body.error().text, "reading body: body of " + server.url("/metrics") +
                                          " exceeds the " + c.limitText + " limit");
      EXPECT_LE(body.size(), c.limit);
      EXPECT_LE(body.capacity(), c.limit);
    }
    // The client goes on with the next page.
    r = http->fetch(next.url("/metrics"), body, BodyPolicy::always);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->body.ok());
    EXPECT_EQ(body, "up 1\n");
  }
}

// A small compressed page that inflates far past the limit: reading stops at the
// limit, so the process's peak memory grows by about the limit, not the page.
TEST(HttpClient, InflatedPageStopsAtTheLimit) {
  ::signal(SIGPIPE, SIG_IGN);
  RawServer server(response(gzipRepeated(64 * kMiB), true));
  auto http = client(10s, kMiB);
  Body body;
  // Resets the peak (VmHWM) to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKb("VmHWM");
  auto r = http->fetch(server.url("/metrics"), body, BodyPolicy::always);
  const long peak = statusKb("VmHWM");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(r->body.ok());
  EXPECT_LE(body.capacity(), kMiB);
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 16 * 1024) << "peak grew by " << peak - before << " kB";
}

TEST(HttpClient, UnreadBodyUnderOnlyIf200) {
  // The body is announced but never sent: declining it must not wait for it.
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n");
  auto http = client(60s);
  Body body;
  const auto start = std::chrono::steady_clock::now();
  auto r = http->fetch(server.url("/samples"), body, BodyPolicy::onlyIf200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::slowed(10s)) << "it waited for the stall";
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->bodyRead);
  EXPECT_TRUE(r->body.ok());
  EXPECT_EQ(body, "");
}

TEST(HttpClient, SilentTransfersEndAfterTheStallTime) {
  const struct {
    int line;
    std::string prefix;  // what the server sends before going silent
    bool response;       // whether a response (status line and headers) arrived
  } cases[] = {
      {__LINE__, "", false},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true},
      // curl measures the rate over a few seconds, so a silence after some bytes is
      // noticed a few seconds later than the stall time.
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nup 1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawServer server(c.prefix);
    auto http = client(1s);
    Body body;
    const auto start = std::chrono::steady_clock::now();
    std::optional<test::Watchdog> watchdog(std::in_place, "a silent transfer with a 1 s stall time");
    auto r = http->fetch(server.url("/metrics"), body, BodyPolicy::always);
    watchdog.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + test::slowed(9s));
    const std::string slow =
        "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds";
    if (!c.response) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, slow);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      ASSERT_FALSE(r->body.ok());
      EXPECT_EQ(r->body.error().text, "reading body: " + slow);
    }
  }
}

// Far inside the stall time, in every phase of a silent transfer; a client whose stop
// was requested starts no transfer.
TEST(HttpClient, StopCutsATransferShort) {
  const struct {
    int line;
    std::string prefix;  // what the server sends before going silent
  } cases[] = {
      {__LINE__, ""},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {__LINE__, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nup 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RawServer server(c.prefix);
    std::stop_source stop;
    auto http = HttpClient::create({}, stop.get_token());
    ASSERT_TRUE(http) << http.error().text;
    Body body;
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    });
    auto r = (*http)->fetch(server.url("/metrics"), body, BodyPolicy::always);
    const auto took = std::chrono::steady_clock::now() - start;
    // libcurl looks at the stop about once a second; the stall time is 60 s.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, test::slowed(5s)) << "the stop was not seen";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, HttpClient::kStopped);

    const int connections = server.connections();
    r = (*http)->fetch(server.url("/metrics"), body, BodyPolicy::always);
    std::this_thread::sleep_for(200ms);  // for the server to take a connection, had one come
    EXPECT_EQ(server.connections(), connections) << "a stopped client began a transfer";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, HttpClient::kStopped);
  }
}

TEST(HttpClient, NoServer) {
  int port = 0;
  {
    RawServer closed("");
    port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto http = client();
  Body body;
  auto r = http->fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics", body,
                       BodyPolicy::always);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Couldn't connect to server"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace florim::scraper
