// libcurl behind the scrapers' HTTP client; see http_client.h.
#include "scraper/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string>

#include "ascii.h"
#include "build_info.h"

namespace florim::scraper {
namespace {

// A body whose declared length is larger than this still grows as it arrives, but
// is not reserved up front on the server's word alone.
constexpr curl_off_t kMaxReserve = 64 << 20;

// curl's own connection cache size, kept as the floor.
constexpr std::size_t kMinConnections = 5;

struct Transfer {
  CURL* curl = nullptr;
  Body* body = nullptr;
  BodyPolicy policy = BodyPolicy::always;
  std::size_t limit = 0;     // the most the body may hold
  std::size_t room = 0;      // what to reserve at least, as the headers' length may be
  bool gotResponse = false;  // the final response's headers are complete
  bool declined = false;     // its body was left unread on purpose
  bool tooLarge = false;     // the body did not fit in memory
  bool overLimit = false;    // the body grew past `limit`
  long status = 0;
};

// "scheme://host:port" of `url`, the port filled in from the scheme when the URL has
// none; empty when curl cannot read the URL (the transfer then fails on its own).
std::string originOf(const char* url) {
  std::unique_ptr<CURLU, Free<curl_url_cleanup>> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  using Text = std::unique_ptr<char, Free<curl_free>>;
  const auto part = [&](CURLUPart which, unsigned flags) -> Text {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return nullptr;
    return Text(text);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  return asciiLowered(fmt::format("{}://{}:{}", scheme.get(), host.get(), port.get()));
}

// "256 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Makes room for `need` bytes in `body`, never more than `limit`: libstdc++ at least
// doubles a string it grows, which near the limit would reserve up to twice of it.
void grow(Body& body, std::size_t need, std::size_t limit) {
  const std::size_t capacity = body.capacity();
  if (need <= capacity) return;
  const std::size_t want = std::min(std::max(need, 2 * capacity), limit);
  if (want >= 2 * capacity) {
    body.reserve(want);
    return;
  }
  Body bigger;
  bigger.reserve(want);
  bigger.append(body);
  body.swap(bigger);
}

bool isRedirect(CURL* curl, long status) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
    return false;
  curl_header* location = nullptr;
  return curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
}

// Called for each header line; the empty line ends a response's headers. Informational
// and redirect responses are followed by another response; the first other one is the
// response of the request.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > 2 || (n == 2 && !(data[0] == '\r' && data[1] == '\n')) || (n == 1 && data[0] != '\n'))
    return n;
  long status = 0;
  if (curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return n;
  if (status < 200 || isRedirect(t.curl, status)) return n;
  t.gotResponse = true;
  t.status = status;
  if (t.policy == BodyPolicy::onlyIf200 && status != 200) {
    t.declined = true;
    return 0;  // aborts the transfer before any body byte is read
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t.limit - t.body->size()) {
    t.overLimit = true;
    return 0;  // stops the transfer before the body outgrows its limit
  }
  try {
    if (t.body->empty()) {
      curl_off_t length = -1;
      std::size_t room = t.room;
      if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0)
        room = std::max(room, static_cast<size_t>(std::min(length, kMaxReserve)));
      t.body->reserve(std::min(room, t.limit));
    }
    grow(*t.body, t.body->size() + n, t.limit);
    t.body->append(data, n);
  } catch (const std::exception&) {  // bad_alloc, or length_error past max_size()
    t.tooLarge = true;
    return 0;  // a short count makes curl end the transfer
  }
  return n;
}

// libcurl calls it about once a second while a transfer waits (to resolve, to
// connect, for a byte), and after every piece of data while it flows; non-zero ends
// the transfer with CURLE_ABORTED_BY_CALLBACK. One atomic load each time.
int onProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

template <class T>
Status set(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) return Error{std::string("curl: ") + curl_easy_strerror(rc)};
  return {};
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(const Options& options,
                                                      std::stop_token stop) {
  static std::once_flag curlReady;
  CURLcode init = CURLE_OK;
  std::call_once(curlReady, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error{std::string("curl: ") + curl_easy_strerror(init)};

  Curl curl(curl_easy_init());
  if (!curl) return Error{"curl: cannot create a transfer handle"};
  CURL* c = curl.get();
  const std::string agent = "florim/" + thisBuild().version;
  for (Status s : {
           set(c, CURLOPT_NOSIGNAL, 1L),
           set(c, CURLOPT_HTTPGET, 1L),
           set(c, CURLOPT_PROTOCOLS_STR, "http,https"),
           set(c, CURLOPT_FOLLOWLOCATION, 1L),
           set(c, CURLOPT_MAXREDIRS, 10L),
           set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
           set(c, CURLOPT_ACCEPT_ENCODING, "gzip"),
           set(c, CURLOPT_USERAGENT, agent.c_str()),
           set(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count())),
           set(c, CURLOPT_TIMEOUT, 0L),
           set(c, CURLOPT_TCP_KEEPALIVE, 1L),
           set(c, CURLOPT_TCP_KEEPIDLE, 30L),
           set(c, CURLOPT_TCP_KEEPINTVL, 30L),
           // Less than one byte per second for the stall time ends the transfer.
           set(c, CURLOPT_LOW_SPEED_LIMIT, 1L),
           set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count())),
           set(c, CURLOPT_MAXCONNECTS, static_cast<long>(kMinConnections)),
           set(c, CURLOPT_HEADERFUNCTION, &onHeader),
           set(c, CURLOPT_WRITEFUNCTION, &onBody),
       })
    if (!s) return s.error();
  auto client =
      std::make_unique<HttpClient>(Key{}, std::move(curl), options.bodyLimit, std::move(stop));
  if (!client->stop_.stop_possible()) return client;
  for (Status s : {
           set(c, CURLOPT_XFERINFOFUNCTION, &onProgress),
           set(c, CURLOPT_XFERINFODATA, &client->stop_),
           set(c, CURLOPT_NOPROGRESS, 0L),
       })
    if (!s) return s.error();
  return client;
}

Status HttpClient::roomFor(const char* url) {
  std::string origin = originOf(url);
  if (origin.empty() || origins_.size() >= kMaxOrigins || origins_.contains(origin)) return {};
  origins_.insert(std::move(origin));
  if (origins_.size() <= kMinConnections) return {};
  return set(curl_.get(), CURLOPT_MAXCONNECTS, static_cast<long>(origins_.size()));
}

Result<HttpResponse> HttpClient::fetch(const std::string& url, Body& body, BodyPolicy policy) {
  CURL* c = curl_.get();
  body.clear();
  if (stop_.stop_requested()) return Error{std::string(kStopped)};
  Transfer t{c, &body, policy, bodyLimit_, largestBody_};
  std::array<char, CURL_ERROR_SIZE> message{};
  for (Status s :
       {roomFor(url.c_str()), set(c, CURLOPT_URL, url.c_str()), set(c, CURLOPT_HEADERDATA, &t),
        set(c, CURLOPT_WRITEDATA, &t), set(c, CURLOPT_ERRORBUFFER, message.data())})
    if (!s) return s.error();

  const CURLcode rc = curl_easy_perform(c);
  largestBody_ = std::max(largestBody_, body.size());
  // The buffer lives on this frame only.
  (void)curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    if (Status s = roomFor(effective); !s) return s.error();

  if (rc == CURLE_OK) return HttpResponse{t.status, {}, true};
  if (rc == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested())
    return Error{std::string(kStopped)};
  if (t.declined) return HttpResponse{t.status, {}, false};
  const std::string why = message[0] != '\0' ? message.data() : curl_easy_strerror(rc);
  if (!t.gotResponse) return Error{why};
  if (t.overLimit)
    return HttpResponse{t.status,
                        Error{fmt::format("reading body: body of {} exceeds the {} limit", url,
                                          sizeText(bodyLimit_))},
                        true};
  if (t.tooLarge)
    return HttpResponse{t.status, Error{"reading body: the body does not fit in memory"}, true};
  return HttpResponse{t.status, Error{"reading body: " + why}, true};
}

std::string_view HttpClient::header(const char* name) const {
  curl_header* h = nullptr;
  if (curl_easy_header(curl_.get(), name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr)
    return {};
  return h->value;
}

}  // namespace florim::scraper
