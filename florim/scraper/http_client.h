// The HTTP client that every scrape goes through: one libcurl handle for the whole
// process, so that connections stay open and are reused by later scrapes.
//
// GET only; redirects followed (at most 10, to http and https only); gzip asked for and
// decoded; connect timeout 30 s and TCP keep-alive; no limit on the whole exchange, but
// a transfer that receives no byte for the stall timeout (60 s in the program) ends
// with curl's error text, and a body that grows past the body limit (256 MiB after
// decoding in the program) ends as soon as it does. A stop requested on the client's
// stop token ends the transfer in progress within about a second, in any phase.
//
//   auto client = HttpClient::create({});
//   Body body;
//   Result<HttpResponse> r = (*client)->fetch(url, body, BodyPolicy::always);
//   if (!r) return r.error();              // no response at all
//   if (!r->body.ok()) return r->body;     // the body broke off
//   std::string_view role = (*client)->header("X-Tessel-Role-Port");
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "c_free.h"
#include "error.h"
#include "scraper/body_memory.h"

namespace florim::scraper {

using Curl = std::unique_ptr<CURL, Free<curl_easy_cleanup>>;

// Response headers, looked up by name without regard to case.
class Headers {
 public:
  virtual ~Headers() = default;
  // The first value of the header, or empty when there is none. The text is valid
  // until the next lookup or request.
  virtual std::string_view header(const char* name) const = 0;
};

enum class BodyPolicy {
  always,     // read whatever body comes with any status
  onlyIf200,  // any other status: close the connection without reading the body
};

struct HttpResponse {
  long status = 0;
  // How reading the body ended: success, or the error that broke it off.
  Status body;
  // False when the body was left unread under BodyPolicy::onlyIf200.
  bool bodyRead = true;
};

class HttpClient final : public Headers {
 public:
  struct Options {
    std::chrono::seconds stallTimeout{60};
    std::chrono::seconds connectTimeout{30};
    // The most a body may hold after decoding; a page past it is not read further,
    // so that a small compressed page cannot take the process's memory.
    std::size_t bodyLimit = std::size_t{256} << 20;
  };

  // A stop requested on `stop` ends the transfer in progress and refuses later ones.
  static Result<std::unique_ptr<HttpClient>> create(const Options& options,
                                                    std::stop_token stop = {});

  // Only create() can make the key.
  class Key {
    friend class HttpClient;
    Key() = default;
  };
  HttpClient(Key, Curl curl, std::size_t bodyLimit, std::stop_token stop)
      : curl_(std::move(curl)), bodyLimit_(bodyLimit), stop_(std::move(stop)) {}

  // GETs `url` and reads the whole body into `body` (cleared first). Fails, with
  // curl's error text, only when no response arrived, and with kStopped when a stop
  // cut the transfer short; a body that breaks off is reported in HttpResponse::body.
  // The headers of the response (after redirects) can be looked up with header()
  // until the next request.
  Result<HttpResponse> fetch(const std::string& url, Body& body, BodyPolicy policy);

  std::string_view header(const char* name) const override;

  // How many origins the connection cache keeps room for; never more than kMaxOrigins.
  std::size_t originCount() const { return origins_.size(); }

  // A scrape set holds a few exporters per host; past this many origins the oldest
  // idle connection is closed instead of the cache growing, since an exporter that
  // redirects to ever new hosts must not hold a socket open for each of them.
  static constexpr std::size_t kMaxOrigins = 64;

  // The error of a transfer that a stop cut short, or that a stop kept from starting.
  static constexpr std::string_view kStopped = "transfer cut short by a stop";

 private:
  Status roomFor(const char* url);

  Curl curl_;
  std::size_t bodyLimit_;
  // The largest body read so far: the room a body whose size the headers do not give
  // (compressed, or sent in chunks) starts with, so that it is not copied as it grows.
  std::size_t largestBody_ = 0;
  // Read by libcurl's progress callback, which is given its address.
  std::stop_token stop_;
  // Every origin (scheme, host and port) this client has fetched from or been
  // redirected to: the connection cache keeps room for one connection to each, so
  // none is closed between scrapes.
  std::unordered_set<std::string> origins_;
};

}  // namespace florim::scraper
