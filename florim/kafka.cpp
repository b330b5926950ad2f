// The producer layer over librdkafka (an event queue fed by a poller thread, flush,
// close), connectToKafka and the delivery watcher.
#include "kafka.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ascii.h"
#include "kafka_endpoint.h"
#include "log/log.h"
#include "log/logger.h"
#include "rdkafka_handles.h"
#include "settings.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventQueueCapacity = 1'000'000;
// The poller looks at librdkafka's queue at least this often, woken or not.
constexpr auto kPollInterval = 100ms;
// While records are being produced the poller leaves the queue to their thread, and
// looks again after this long.
constexpr auto kProducerPause = 5ms;
constexpr int kMaxEventsPerPoll = 1000;
// Events move between the poller and the reader in parts of at most this many, each
// part with one lock and one wake-up; it also bounds the memory that each side keeps
// for a part between ticks.
constexpr std::size_t kEventsPerHandOver = 1024;
// A produce waiting for room looks at the stop and give-up states this often.
constexpr int kRoomWaitMs = 10;
constexpr auto kRoomWait = std::chrono::milliseconds(kRoomWaitMs);

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// librdkafka reports a fatal error as the code __FATAL; the real cause is kept apart.
KafkaError kafkaError(rd_kafka_t* rk, rd_kafka_resp_err_t code, std::string text) {
  if (code != RD_KAFKA_RESP_ERR__FATAL) return KafkaError{code, std::move(text), false};
  char cause[512] = "";
  rd_kafka_resp_err_t original = rd_kafka_fatal_error(rk, cause, sizeof cause);
  if (original == RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError{code, std::move(text), true};
  return KafkaError{original, cause, true};
}

// librdkafka's own log lines, from any of its threads, in florim's form and target:
// syslog levels 0-3 as errors (never fatal: librdkafka goes on), 4 as warnings, 5-6 as
// info. Level 7 comes only from the debug contexts of --kafka.debug, which the operator
// asked for by name, so those lines are written whatever --log.level says.
void logLibrdkafkaLine(const rd_kafka_t*, int level, const char* facility, const char* text) {
  const log::Level ours = level <= 3   ? log::Level::error
                          : level == 4 ? log::Level::warning
                          : level <= 6 ? log::Level::info
                                       : log::Level::debug;
  if (ours != log::Level::debug && !log::enabled(ours)) return;
  const std::string msg = fmt::format("rdkafka {}: {}", facility, text);
  if (ours == log::Level::debug)
    log::writeUnfiltered(ours, msg, std::source_location::current());
  else
    log::write(ours, msg, std::source_location::current());
}

int ceilMillis(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// Only a CA file that does not exist stops the hosted connection; any other answer
// leaves the verdict to librdkafka.
Status checkCaFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  return Error{
      fmt::format("stat {}: {}", path, asciiLowered(std::generic_category().message(ENOENT)))};
}

}  // namespace

std::string offsetText(int64_t offset) {
  switch (offset) {
    case RD_KAFKA_OFFSET_INVALID:
      return "unset";
    case RD_KAFKA_OFFSET_STORED:
      return "stored";
    case RD_KAFKA_OFFSET_BEGINNING:
      return "beginning";
    case RD_KAFKA_OFFSET_END:
      return "end";
    default:
      return std::to_string(offset);
  }
}

std::string KafkaError::str() const {
  std::string s = text.empty() ? rd_kafka_err2str(code) : text;
  return fatal ? "Fatal error: " + s : s;
}

std::string KafkaEvent::str() const {
  switch (kind) {
    case Kind::delivery:
      return fmt::format("{}[{}]@{}", topic ? *topic : "<null>", partition, offsetText(offset));
    case Kind::error:
      return error ? error->str() : std::string();
  }
  return {};
}

std::string KafkaEvent::failedStr() const {
  return fmt::format("{}[{}]@{}({})", topic ? *topic : "<null>", partition, offsetText(offset),
                     error ? error->str() : std::string());
}

static_assert(sizeof(KafkaEvent) <= 48, "the event queue holds up to a million of these");

struct Producer::Impl {
  // Declaration order is teardown order in reverse: topics and the queue reference
  // go before the client they belong to.
  KafkaHandle rk;
  KafkaQueue mainQueue;
  std::mutex topicsMu;
  std::unordered_map<std::string, KafkaTopic, TextHash, std::equal_to<>> topics;
  BoundedQueue<KafkaEvent> events{kEventQueueCapacity};
  std::atomic<bool> givingUp{false};  // a fatal error is pending
  std::atomic<bool> gaveUp{false};    // and a record has been given up since
  std::atomic<bool> stopped{false};   // the program is stopping

  // Records queued (counted by produce) and their delivery reports (counted by the
  // poller), on cache lines of their own so that neither thread's counting slows the
  // other's.
  alignas(64) std::atomic<long> taken{0};
  alignas(64) std::atomic<long> reported{0};
  std::atomic<long> delivered{0};

  // The names that delivery events point at; only the poller adds to it, and a name
  // stays until the producer goes, however long a reader holds the event.
  std::unordered_set<std::string, TextHash, std::equal_to<>> topicNames;
  // The poller's part being filled, kept between parts for its capacity.
  std::vector<KafkaEvent> outgoing;
  // Events put on the queue, and events read; the difference is what flush counts as
  // unread. The poller counts a part before putting it on the queue, the reader once
  // it is done with it, so no event is ever out of both counts.
  std::atomic<uint64_t> handedOver{0};
  std::atomic<uint64_t> read{0};
  std::size_t inHand = 0;  // the reader's current batch; only the reader touches it

  // Bumped when a round of events has been handed over (which frees room in
  // librdkafka's queue) and when the reader leaves nothing unread while a flush waits.
  std::mutex progressMu;
  std::condition_variable progressCv;
  std::atomic<uint64_t> progress{0};
  std::atomic<int> flushing{0};

  // librdkafka's event queue is served by one thread at a time, so that events are
  // handed over in the order they came: by the thread that produces, between its
  // records and while it waits for room, and by the poller when no records are being
  // produced. Served on the producing thread, each record's copy is freed on the thread
  // that allocated it, where the allocator reuses it at once; freed on another thread,
  // every record would cost both threads a turn at the same heap lock.
  std::mutex serveMu;
  // Set from librdkafka's thread when an event arrives in its empty queue, and when a
  // serve left events behind; cleared when a serve begins.
  std::atomic<bool> eventsWaiting{false};
  // The most events librdkafka's queue can hold: a report for each record it may hold
  // (queue.buffering.max.messages), and client errors.
  std::size_t mostEvents = 0;
  std::mutex wakeMu;
  std::condition_variable wakeCv;  // the poller waits here

  std::atomic<bool> closing{false};  // close() has begun: the poller ends
  std::thread poller;

  rd_kafka_topic_t* topicFor(std::string_view name) {
    std::lock_guard lock(topicsMu);
    if (auto it = topics.find(name); it != topics.end()) return it->second.get();
    KafkaTopic topic(rd_kafka_topic_new(rk.get(), std::string(name).c_str(), nullptr));
    if (!topic) return nullptr;
    return topics.emplace(std::string(name), std::move(topic)).first->second.get();
  }

  void bumpProgress() {
    {
      std::lock_guard lock(progressMu);
      progress.fetch_add(1);
    }
    progressCv.notify_all();
  }

  void waitForProgress(uint64_t seen, std::chrono::nanoseconds limit) {
    std::unique_lock lock(progressMu);
    progressCv.wait_for(lock, limit, [&] {
      return progress.load() != seen || closing.load() || givingUp.load() || stopped.load();
    });
  }

  uint64_t unread() {
    const uint64_t done = read.load();  // first, so that the difference never dips
    return handedOver.load() - done;
  }

  int outstanding() {
    const int queued = rd_kafka_outq_len(rk.get());  // before unread(): see forward
    return queued + static_cast<int>(unread());
  }

  // Called by the reader when it is done with `n` events.
  void markRead(std::size_t n) {
    if (n == 0) return;
    read.fetch_add(n);
    if (flushing.load() > 0 && unread() == 0) bumpProgress();
  }

  std::string_view topicName(const char* name) {
    if (name == nullptr) return {};
    auto it = topicNames.find(std::string_view(name));
    if (it == topicNames.end()) it = topicNames.emplace(name).first;
    return *it;
  }

  void handOver() {
    if (outgoing.empty()) return;
    handedOver.fetch_add(outgoing.size());
    (void)events.pushMany(outgoing);  // false only once close has begun
    outgoing.clear();
  }

  // Puts the events of one librdkafka event on the queue, in parts. All of them are
  // there, and counted, before the caller destroys `ev`, which frees their records'
  // room in librdkafka's queue: so the outstanding count never dips.
  void forward(rd_kafka_event_t* ev) {
    switch (rd_kafka_event_type(ev)) {
      case RD_KAFKA_EVENT_DR: {
        long reports = 0, delivers = 0;
        // The records of one report mostly share a topic: its name is looked up once.
        const rd_kafka_topic_t* lastTopic = nullptr;
        std::string_view lastName;
        while (const rd_kafka_message_t* m = rd_kafka_event_message_next(ev)) {
          KafkaEvent& out = outgoing.emplace_back();
          out.kind = KafkaEvent::Kind::delivery;
          if (m->rkt) {
            if (m->rkt != lastTopic) {
              lastTopic = m->rkt;
              lastName = topicName(rd_kafka_topic_name(m->rkt));
            }
            out.topic = lastName;
          }
          out.partition = m->partition;
          out.offset = m->offset;
          if (m->err) out.error = std::make_unique<KafkaError>(kafkaError(rk.get(), m->err, ""));
          ++reports;
          if (!m->err) ++delivers;
          if (outgoing.size() == kEventsPerHandOver) handOver();
        }
        delivered.fetch_add(delivers, std::memory_order_relaxed);
        reported.fetch_add(reports, std::memory_order_relaxed);
        break;
      }
      case RD_KAFKA_EVENT_ERROR: {
        KafkaEvent& out = outgoing.emplace_back();
        out.kind = KafkaEvent::Kind::error;
        const char* text = rd_kafka_event_error_string(ev);
        out.error = std::make_unique<KafkaError>(
            kafkaError(rk.get(), rd_kafka_event_error(ev), text ? text : ""));
        if (rd_kafka_event_error_is_fatal(ev)) out.error->fatal = true;
        break;
      }
      default:
        break;  // the event mask enables no other kind
    }
    handOver();
  }

  // The producing thread serves only while the event queue has room for every event
  // librdkafka can hold, so that it never waits for the reader: the watcher may itself
  // be waiting for `quit`, which the producing thread reads once its scrape is over.
  // Only the server, holding serveMu, adds to the queue, so the room stays.
  bool roomForEveryEvent() const { return events.size() + mostEvents <= events.capacity(); }

  // Hands over the events in librdkafka's queue, at most kMaxEventsPerPoll of them,
  // waiting up to `waitMs` for the first. The caller holds serveMu. Once endEvents has
  // begun nothing is handed over: it only waits.
  void serveLocked(int waitMs) {
    if (closing.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return;
    }
    eventsWaiting.store(false);
    int handled = 0;
    for (; handled < kMaxEventsPerPoll; ++handled) {
      KafkaEventHandle ev(rd_kafka_queue_poll(mainQueue.get(), handled == 0 ? waitMs : 0));
      if (!ev) break;
      forward(ev.get());
    }  // each event destroyed after forward: see there
    if (handled == kMaxEventsPerPoll) eventsWaiting.store(true);
    if (handled > 0) bumpProgress();
  }

  // From librdkafka's threads: an event arrived in the empty queue.
  static void onEventArrived(rd_kafka_t*, void* self) {
    Impl& d = *static_cast<Impl*>(self);
    d.eventsWaiting.store(true);
    { std::lock_guard lock(d.wakeMu); }
    d.wakeCv.notify_one();
  }

  void pollLoop() {
    long seenTaken = taken.load();
    std::unique_lock wake(wakeMu);
    while (!closing.load()) {
      wakeCv.wait_for(wake, kPollInterval, [&] { return closing.load() || eventsWaiting.load(); });
      // Records being produced: their thread serves the queue between them, and the
      // poller takes what is left once they pause.
      for (long now; !closing.load() && (now = taken.load()) != seenTaken;) {
        seenTaken = now;
        wakeCv.wait_for(wake, kProducerPause, [&] { return closing.load(); });
      }
      if (closing.load()) break;
      wake.unlock();
      {
        std::lock_guard serving(serveMu);
        serveLocked(0);
      }
      wake.lock();
    }
  }
};

Producer::Producer(Key) : impl_(std::make_unique<Impl>()) {}

Producer::~Producer() {
  close();
}

Result<std::unique_ptr<Producer>> Producer::create(
    const std::map<std::string, std::string>& props) {
  char errstr[512] = "";
  KafkaConf conf(rd_kafka_conf_new());
  // First, so that no line of librdkafka's bypasses the logger.
  rd_kafka_conf_set_log_cb(conf.get(), logLibrdkafkaLine);
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK)
      return Error{errstr};
  }
  rd_kafka_conf_set_events(conf.get(), RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR);
  char most[32] = "";
  std::size_t mostSize = sizeof most;
  if (rd_kafka_conf_get(conf.get(), "queue.buffering.max.messages", most, &mostSize) !=
      RD_KAFKA_CONF_OK)
    return Error{"queue.buffering.max.messages: cannot be read"};
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) return Error{errstr};
  conf.release();  // rd_kafka_new owns it now

  auto producer = std::make_unique<Producer>(Key{});
  Impl& d = *producer->impl_;
  d.mostEvents = std::strtoull(most, nullptr, 10) + kMaxEventsPerPoll;
  d.mainQueue.reset(rd_kafka_queue_get_main(rk.get()));
  rd_kafka_queue_cb_event_enable(d.mainQueue.get(), &Impl::onEventArrived, &d);
  d.rk = std::move(rk);
  d.poller = std::thread([&d] { d.pollLoop(); });
  return Result<std::unique_ptr<Producer>>(std::move(producer));
}

Produced Producer::produce(std::string_view topic, std::string_view value, std::string* refusal) {
  Impl& d = *impl_;
  auto refuse = [&](rd_kafka_resp_err_t err) {
    if (refusal) *refusal = kafkaError(d.rk.get(), err, "").str();
    return Produced::refused;
  };
  if (!d.rk) return refuse(RD_KAFKA_RESP_ERR__DESTROY);
  rd_kafka_topic_t* rkt = d.topicFor(topic);
  if (!rkt) return refuse(rd_kafka_last_error());
  for (;;) {
    if (d.stopped.load()) return Produced::stopped;
    rd_kafka_resp_err_t err = rd_kafka_producev(
        d.rk.get(), RD_KAFKA_V_RKT(rkt), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      d.taken.fetch_add(1, std::memory_order_relaxed);
      if (d.eventsWaiting.load(std::memory_order_relaxed) && d.serveMu.try_lock()) {
        if (d.roomForEveryEvent()) d.serveLocked(0);
        d.serveMu.unlock();
      }
      return Produced::queued;
    }
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return refuse(err);
    // A full local queue drains as reports come in; dropping the record here would
    // lose it silently. Only a pending fatal error makes waiting pointless.
    if (d.givingUp.load()) {
      d.gaveUp.store(true);
      return Produced::abandoned;
    }
    // Room comes back as delivery reports are served: wait for the next one here, or,
    // while the poller serves, for the poller.
    if (std::unique_lock serving(d.serveMu, std::try_to_lock);
        serving && d.roomForEveryEvent()) {
      d.serveLocked(kRoomWaitMs);
      continue;
    }
    d.waitForProgress(d.progress.load(), kRoomWait);
  }
}

void Producer::giveUp() {
  impl_->givingUp.store(true);
  impl_->bumpProgress();  // frees a produce that waits for the poller
}

bool Producer::gaveUp() const {
  return impl_->gaveUp.load();
}

void Producer::stop() {
  impl_->stopped.store(true);
  impl_->bumpProgress();  // frees a produce that waits for the poller
}

bool Producer::stopping() const {
  return impl_->stopped.load();
}

long Producer::unreported() const {
  return impl_->taken.load() - impl_->reported.load();
}

long Producer::undelivered() const {
  return impl_->taken.load() - impl_->delivered.load();
}

int Producer::flush(int timeoutMs) {
  Impl& d = *impl_;
  if (!d.rk) return static_cast<int>(d.events.size());
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  d.flushing.fetch_add(1);
  int left = 0;
  for (;;) {
    const uint64_t seen = d.progress.load();
    left = d.outstanding();
    if (left == 0) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto slice = std::min<std::chrono::nanoseconds>(100ms, deadline - now);
    // The poller serves librdkafka's queue; waiting on it here, rather than polling
    // as well, keeps a full event queue from holding the caller past its limit.
    if (rd_kafka_flush(d.rk.get(), ceilMillis(slice)) == RD_KAFKA_RESP_ERR__TIMED_OUT) continue;
    d.waitForProgress(seen, slice);
  }
  d.flushing.fetch_sub(1);
  return left;
}

std::optional<KafkaEvent> Producer::nextEvent() {
  Impl& d = *impl_;
  d.markRead(std::exchange(d.inHand, 0));
  std::optional<KafkaEvent> ev = d.events.pop();
  if (ev) d.markRead(1);
  return ev;
}

bool Producer::nextEvents(std::vector<KafkaEvent>& batch) {
  Impl& d = *impl_;
  d.markRead(std::exchange(d.inHand, 0));
  if (!d.events.popMany(batch, kEventsPerHandOver)) return false;
  d.inHand = batch.size();
  return true;
}

void Producer::endEvents() {
  Impl& d = *impl_;
  if (!d.rk) return;
  d.closing.store(true);
  {
    std::lock_guard lock(d.wakeMu);
  }
  d.wakeCv.notify_all();
  d.events.close();  // also frees a serve that waits for room in it
  if (d.poller.joinable()) d.poller.join();
  rd_kafka_queue_cb_event_enable(d.mainQueue.get(), nullptr, nullptr);
  d.bumpProgress();
}

void Producer::close() {
  Impl& d = *impl_;
  if (!d.rk) return;
  endEvents();
  d.topics.clear();
  d.mainQueue.reset();
  d.rk.reset();
}

rd_kafka_t* Producer::handle() {
  return impl_->rk.get();
}

Produced scraper::ProducerSink::put(std::string_view record, std::string* refusal) {
  return producer_.produce(topic_, record, refusal);
}

std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit) {
  return connectToKafka(settings, quit, hostedServers());
}

std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit,
                                         std::string_view hosted) {
  const KafkaEndpoint ep = chooseEndpoint(settings, hosted);
  if (ep.mode == EndpointMode::hosted) {
    log::info("Using Tessel cloud analytics endpoint");
    if (Status ca = checkCaFile(settings.kafkaCA); !ca.ok()) {
      quit.push(ca.error());
      return nullptr;
    }
  } else if (ep.mode == EndpointMode::localDevelopment) {
    log::info("Using local development endpoint");
  }
  auto created = Producer::create(ep.properties);
  if (!created) {
    quit.push(created.error());
    return nullptr;
  }
  std::shared_ptr<Producer> producer = std::move(created.value());
  log::infof("pushing to {}", ep.servers);
  return producer;
}

void watchDeliveries(const std::shared_ptr<Producer>& holder, ErrorQueue& quit) {
  const std::shared_ptr<Producer> producer = holder;
  if (!producer) return;
  // Events come in batches, one lock and one wake-up each, and are handled one by one.
  std::vector<KafkaEvent> batch;
  while (producer->nextEvents(batch)) {
    for (const KafkaEvent& ev : batch) {
      if (log::enabled(log::Level::debug)) log::debugf("event report {}", ev.str());
      if (ev.kind != KafkaEvent::Kind::delivery || !ev.error) continue;
      // One write(2) for the whole line: it must not wait in a stdio buffer, since the
      // process may end at once after it.
      log::writeAll(STDOUT_FILENO, fmt::format("Delivery failed: {}\n", ev.failedStr()));
      // Before the push, which waits while `quit` is full: a produce waiting for room
      // must not wait for that as well.
      producer->giveUp();
      quit.push(Error{ev.error->str()});
    }
  }
}

}  // namespace florim
