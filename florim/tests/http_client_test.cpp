// The scrapers' HTTP client against real servers on 127.0.0.1: headers, gzip,
// redirects, connection reuse across many targets, and transfers that go silent.
#include "scraper/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http_fixture.h"

namespace florim::scraper {
namespace {

using florim::test::Page;
using florim::test::PageServer;
using florim::test::RawServer;
using namespace std::chrono_literals;

std::unique_ptr<HttpClient> client(std::chrono::seconds stall = 60s) {
  HttpClient::Options options;
  options.stallTimeout = stall;
  auto c = HttpClient::create(options);
  if (!c) ADD_FAILURE() << c.error().text;
  return std::move(*c);
}

TEST(HttpClient, StatusBodyAndHeadersByAnyCase) {
  PageServer server;
  server.set("/metrics", {404,
                          "404 page not found\n",
                          {{"X-Tessel-Cluster-Id", "7f3a"},
                           {"X-Tessel-Cluster-Id", "second"},
                           {"x-tessel-role-port", "leaf:3307"}}});
  auto http = client();
  std::string body = "junk from an earlier page";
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
  std::string body;
  auto r = http->fetch(server.url("/gz"), body, BodyPolicy::always);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->body.ok());
  EXPECT_EQ(body.size(), text.size());
  EXPECT_TRUE(body == text);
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
    std::string body;
    auto r = http->fetch(server.url(c.path), body, c.policy);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.substr(0, c.wantError.size()), c.wantError) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(body, c.wantBody);
  }
  // The headers are those of the last response.
  std::string body;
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
  std::string body;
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

TEST(HttpClient, UnreadBodyUnderOnlyIf200) {
  // The body is announced but never sent: declining it must not wait for it.
  RawServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n");
  auto http = client(10s);
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  auto r = http->fetch(server.url("/samples"), body, BodyPolicy::onlyIf200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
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
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    auto r = http->fetch(server.url("/metrics"), body, BodyPolicy::always);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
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

TEST(HttpClient, NoServer) {
  int port = 0;
  {
    RawServer closed("");
    port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto http = client();
  std::string body;
  auto r = http->fetch("http://127.0.0.1:" + std::to_string(port) + "/metrics", body,
                       BodyPolicy::always);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Couldn't connect to server"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace florim::scraper
