// The producer layer over librdkafka; see producer.h for its thread of control.
#include "kafka/producer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kafka/handles.h"
#include "kafka/run_partitions.h"
#include "log/log.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A produce waiting for room looks at the stop and give-up states this often.
constexpr int kRoomWaitMs = 10;
// A produce far ahead of the reports waits for them only while one comes this often.
constexpr auto kPaceLimit = 100ms;
// A flush looks at the stop this often.
constexpr auto kFlushSlice = 100ms;
// Run blocks kept for later runs once their records are delivered: as many as a scrape
// has in flight while a broker keeps up, when its runs are full of records
// (kMaxAheadRecords in runs of RecordRun::kRecords, a part-run and the one being sent),
// about 4 MiB. A block that grew past twice a run's bytes is not kept.
constexpr std::size_t kSpareRunBlocks =
    static_cast<std::size_t>(Producer::kMaxAheadRecords) / RecordRun::kRecords + 2;
constexpr std::size_t kMaxSpareBlockBytes = 2 * RecordRun::kBytes;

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

}  // namespace

// The bytes of a run's records, which librdkafka holds without copies of its own: the
// block lives until the reports of all of them are served, then holds a later run's.
struct RunBlock {
  RecordBytes bytes;
  long holds = 0;  // records taken and not reported, and one while the run is sent
};

struct Producer::Impl {
  Producer* self = nullptr;
  EventHandler onEvent;
  // Declaration order is teardown order in reverse: the client goes before the run
  // blocks that its queued records point into, the topics before the client.
  std::vector<std::unique_ptr<RunBlock>> runBlocks;  // all of them
  std::vector<RunBlock*> spareRunBlocks;
  KafkaHandle rk;
  std::unordered_map<std::string, KafkaTopic, TextHash, std::equal_to<>> topics;
  std::optional<RunPartitions> partitions;  // made with the client, gone before it
  std::vector<rd_kafka_message_t> messages;  // of a run, reused

  // The thread that serves the producer, once one has.
  std::atomic<std::thread::id> server{};

  std::atomic<bool> givingUp{false};  // a fatal error is pending
  std::atomic<bool> gaveUp{false};    // and a record has been given up since
  std::atomic<bool> stopped{false};   // the program is stopping
  // Records are being handed to librdkafka and are not counted as taken yet.
  std::atomic<bool> handingOver{false};

  // Written by the serving thread only (records taken, reports served, and of those
  // the delivered ones); read from any thread. A record is counted as taken before its
  // report can be served, since both happen on the serving thread.
  std::atomic<long> taken{0};
  std::atomic<long> reported{0};
  std::atomic<long> delivered{0};
  // The bytes of the records taken and of those reported; the serving thread's alone.
  long takenBytes = 0;
  long reportedBytes = 0;
  // No report came for kPaceLimit while a produce waited for one: the broker is down or
  // far away, and records go to librdkafka's queue without waiting until one comes.
  bool reportsStalled = false;

  bool tooFarAhead() const {
    return taken.load(std::memory_order_relaxed) - reported.load(std::memory_order_relaxed) >=
               kMaxAheadRecords ||
           takenBytes - reportedBytes >= kMaxAheadBytes;
  }

  // Makes the calling thread the producer's server, or ends the process if another
  // thread already is: only a programming error gets here.
  void serving() {
    const std::thread::id me = std::this_thread::get_id();
    if (server.load(std::memory_order_relaxed) == me) [[likely]]
      return;
    std::thread::id none{};
    if (!server.compare_exchange_strong(none, me))
      log::fatal("the Kafka producer is served by a second thread");
  }

  rd_kafka_topic_t* topicFor(std::string_view name) {
    if (auto it = topics.find(name); it != topics.end()) return it->second.get();
    KafkaTopic topic(rd_kafka_topic_new(rk.get(), std::string(name).c_str(), nullptr));
    if (!topic) return nullptr;
    return topics.emplace(std::string(name), std::move(topic)).first->second.get();
  }

  // A block for the bytes of `run`, which it takes over: a spare one, or a new one.
  RunBlock* holdRun(RecordRun& run) {
    RunBlock* block;
    if (spareRunBlocks.empty()) {
      block = runBlocks.emplace_back(std::make_unique<RunBlock>()).get();
    } else {
      block = spareRunBlocks.back();
      spareRunBlocks.pop_back();
    }
    run.handOverBytes(block->bytes);
    block->holds = 1;
    return block;
  }

  // One hold of `block` ends; with the last one it becomes spare, or goes.
  void release(RunBlock* block) {
    if (--block->holds != 0) return;
    block->bytes.clear();
    if (spareRunBlocks.size() < kSpareRunBlocks &&
        block->bytes.capacity() <= kMaxSpareBlockBytes) {
      spareRunBlocks.push_back(block);
      return;
    }
    std::erase_if(runBlocks, [&](const std::unique_ptr<RunBlock>& b) { return b.get() == block; });
  }

  static void bump(std::atomic<long>& count, long by = 1) {
    count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }

  // Hands msgs[0, n) to librdkafka in order, all of them in one call when its local
  // queue has room, and serves the events that have arrived after each call. Calls
  // settle(i, outcome, error) for each message in order: every one, or up to and
  // including the first that is abandoned or stopped. librdkafka refuses every message
  // after the first that finds the queue full, so those wait for room together, as one
  // record does, and go again in their order: none is sent twice or out of turn.
  // `flags` is RD_KAFKA_MSG_F_COPY, or 0 when the payloads outlive their reports;
  // `partition` is where they go, or RD_KAFKA_PARTITION_UA for the partitioner to say.
  template <class Settle>
  void send(rd_kafka_topic_t* rkt, rd_kafka_message_t* msgs, std::size_t n, int flags,
            std::int32_t partition, Settle&& settle) {
    std::size_t at = 0;              // msgs[at, n) are still to be sent
    Clock::time_point pacedSince{};  // since when no report came while waiting for one
    for (;;) {
      if (stopped.load(std::memory_order_relaxed))
        return settle(at, Produced::stopped, RD_KAFKA_RESP_ERR_NO_ERROR);
      // Far enough ahead of a broker that keeps up: wait for its reports, as for room.
      if (tooFarAhead() && !reportsStalled && !givingUp.load()) {
        const long before = reported.load(std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        if (pacedSince == Clock::time_point{}) pacedSince = now;
        if (now - pacedSince < kPaceLimit) {
          rd_kafka_poll(rk.get(), kRoomWaitMs);
          if (reported.load(std::memory_order_relaxed) != before) pacedSince = {};
          continue;
        }
        reportsStalled = true;
      }
      pacedSince = {};
      // Marked before the stop is looked at again, so that stop, which sets the stop
      // and then looks at the mark, waits for a hand-over it did not turn away.
      handingOver.store(true);
      if (stopped.load()) {
        handingOver.store(false);
        return settle(at, Produced::stopped, RD_KAFKA_RESP_ERR_NO_ERROR);
      }
      const int took =
          rd_kafka_produce_batch(rkt, partition, flags, msgs + at, static_cast<int>(n - at));
      // Counted before any of their reports can be served, on this thread.
      bump(taken, took);
      handingOver.store(false);
      // The cluster's answer named a partition that librdkafka does not know yet: the
      // partitioner places these records instead.
      if (took == 0 && partition != RD_KAFKA_PARTITION_UA &&
          msgs[at].err == RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION) {
        partitions->forget(rd_kafka_topic_name(rkt));
        partition = RD_KAFKA_PARTITION_UA;
        continue;
      }
      for (; at < n && msgs[at].err != RD_KAFKA_RESP_ERR__QUEUE_FULL; ++at) {
        if (!msgs[at].err) takenBytes += static_cast<long>(msgs[at].len);
        settle(at, msgs[at].err ? Produced::refused : Produced::queued, msgs[at].err);
      }
      if (at == n) {
        rd_kafka_poll(rk.get(), 0);
        return;
      }
      // A full local queue drains as reports are served; dropping the records here
      // would lose them silently. Only a pending fatal error makes waiting pointless.
      if (givingUp.load()) {
        gaveUp.store(true);
        return settle(at, Produced::abandoned, RD_KAFKA_RESP_ERR__QUEUE_FULL);
      }
      rd_kafka_poll(rk.get(), kRoomWaitMs);
    }
  }

  // librdkafka's callbacks, run by rd_kafka_poll and rd_kafka_flush on the serving thread.
  static void onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque) {
    Impl& d = *static_cast<Impl*>(opaque);
    bump(d.reported);
    d.reportedBytes += static_cast<long>(m->len);
    d.reportsStalled = false;
    if (!m->err) {
      bump(d.delivered);
      d.partitions->acknowledgedBy(rd_kafka_message_broker_id(m));
    }
    if (m->_private) d.release(static_cast<RunBlock*>(m->_private));
    if (!d.onEvent) return;
    KafkaEvent ev;
    if (m->rkt) ev.topic = rd_kafka_topic_name(m->rkt);
    ev.partition = m->partition;
    ev.offset = m->offset;
    if (m->err) ev.error = kafkaError(rk, m->err, "");
    d.onEvent(*d.self, ev);
  }

  static void onError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    Impl& d = *static_cast<Impl*>(opaque);
    if (!d.onEvent) return;
    KafkaEvent ev;
    ev.kind = KafkaEvent::Kind::error;
    ev.error = kafkaError(rk, static_cast<rd_kafka_resp_err_t>(err), reason ? reason : "");
    d.onEvent(*d.self, ev);
  }
};

Producer::Producer(Key) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

Producer::~Producer() {
  close();
}

Result<std::unique_ptr<Producer>> Producer::create(const std::map<std::string, std::string>& props,
                                                   EventHandler onEvent) {
  char errstr[512] = "";
  KafkaConf conf(rd_kafka_conf_new());
  // First, so that no line of librdkafka's bypasses the logger.
  rd_kafka_conf_set_log_cb(conf.get(), logLibrdkafkaLine);
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK)
      return Error{errstr};
  }
  auto producer = std::make_unique<Producer>(Key{});
  Impl& d = *producer->impl_;
  d.onEvent = std::move(onEvent);
  rd_kafka_conf_set_opaque(conf.get(), &d);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &Impl::onDelivery);
  rd_kafka_conf_set_error_cb(conf.get(), &Impl::onError);
  d.partitions.emplace(conf.get());
  d.rk.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!d.rk) return Error{errstr};
  conf.release();  // rd_kafka_new owns it now
  d.partitions->attach(d.rk.get());
  return Result<std::unique_ptr<Producer>>(std::move(producer));
}

Produced Producer::produce(std::string_view topic, std::string_view value, std::string* refusal) {
  Impl& d = *impl_;
  auto refuse = [&](rd_kafka_resp_err_t err) {
    if (refusal) *refusal = kafkaError(d.rk.get(), err, "").str();
    return Produced::refused;
  };
  if (!d.rk) return refuse(RD_KAFKA_RESP_ERR__DESTROY);
  d.serving();
  rd_kafka_topic_t* rkt = d.topicFor(topic);
  if (!rkt) return refuse(rd_kafka_last_error());
  rd_kafka_message_t message{};
  message.payload = const_cast<char*>(value.data());
  message.len = value.size();
  Produced outcome = Produced::queued;
  d.send(rkt, &message, 1, RD_KAFKA_MSG_F_COPY, RD_KAFKA_PARTITION_UA,
         [&](std::size_t, Produced p, rd_kafka_resp_err_t err) {
           outcome = p == Produced::refused ? refuse(err) : p;
         });
  return outcome;
}

void Producer::produceRun(std::string_view topic, RecordRun& run) {
  Impl& d = *impl_;
  if (run.empty()) return;
  const auto refuseAll = [&](rd_kafka_resp_err_t err) {
    for (std::size_t i = 0; i < run.size(); ++i) run.refuse(kafkaError(d.rk.get(), err, "").str());
  };
  if (!d.rk) return refuseAll(RD_KAFKA_RESP_ERR__DESTROY);
  d.serving();
  rd_kafka_topic_t* rkt = d.topicFor(topic);
  if (!rkt) return refuseAll(rd_kafka_last_error());
  d.messages.assign(run.size(), rd_kafka_message_t{});
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::string_view value = run.record(i);
    d.messages[i].payload = const_cast<char*>(value.data());
    d.messages[i].len = value.size();
  }
  // librdkafka copies no record of a run: they stay in the run's bytes, which a block
  // holds until their reports are served, and the run goes on in other memory.
  RunBlock* block = d.holdRun(run);
  for (rd_kafka_message_t& m : d.messages) m._private = block;
  d.send(rkt, d.messages.data(), run.size(), 0, d.partitions->forRun(topic),
         [&](std::size_t, Produced p, rd_kafka_resp_err_t err) {
           if (p == Produced::queued) ++block->holds;
           if (p == Produced::refused)
             run.refuse(kafkaError(d.rk.get(), err, "").str());
           else
             run.settle(p);
         });
  d.release(block);
}

void Producer::serve(int waitMs) {
  Impl& d = *impl_;
  if (!d.rk) return;
  d.serving();
  rd_kafka_poll(d.rk.get(), std::max(waitMs, 0));
}

int Producer::flush(int timeoutMs, OnStop onStop) {
  Impl& d = *impl_;
  if (!d.rk) return 0;
  d.serving();
  const bool endOnStop = onStop == OnStop::end;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    // Reports not yet served count: rd_kafka_outq_len includes them.
    const int left = rd_kafka_outq_len(d.rk.get());
    if (left == 0 || (endOnStop && d.stopped.load())) return left;
    const auto now = Clock::now();
    if (now >= deadline) return left;
    // Serves reports as they come, and sleeps between them.
    (void)rd_kafka_flush(d.rk.get(),
                         ceilMillis(std::min<std::chrono::nanoseconds>(kFlushSlice, deadline - now)));
  }
}

void Producer::giveUp() {
  impl_->givingUp.store(true);
}

bool Producer::gaveUp() const {
  return impl_->gaveUp.load();
}

void Producer::stop() {
  impl_->stopped.store(true);
  // rd_kafka_produce_batch does not block: the hand-over ends within microseconds.
  while (impl_->handingOver.load()) std::this_thread::yield();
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

void Producer::close() {
  Impl& d = *impl_;
  if (!d.rk) return;
  d.partitions->detach();
  d.topics.clear();
  d.rk.reset();
  // No report comes now for the records still queued: their bytes can go.
  d.spareRunBlocks.clear();
  d.runBlocks.clear();
}

rd_kafka_t* Producer::handle() {
  return impl_->rk.get();
}

}  // namespace florim
