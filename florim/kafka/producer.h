// The producer layer over librdkafka, in one thread of control.
//
// One thread serves the producer: the one that calls produce, serve and flush (in
// florim, the scrape cycle's). librdkafka's delivery reports and client errors reach
// the event handler through librdkafka's callbacks, which run only inside those three
// calls, so the handler runs on that thread too, and each record's copy, or the block
// that holds a run's records, is freed on the thread that allocated it. A second thread
// that calls one of the three ends the process: it would break the order of reports and
// the counts. stop, giveUp and the counts are safe from any thread; librdkafka's own
// threads only log.
#pragma once

#include <librdkafka/rdkafka.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "kafka/events.h"
#include "produced.h"

namespace florim {

class Producer {
 public:
  // Called for every delivery report and client error, in the order librdkafka gives
  // them, on the serving thread and from inside produce, serve or flush: it must not
  // call any of the three. The event lives only for the call.
  using EventHandler = std::function<void(Producer&, const KafkaEvent&)>;

  // Creates the librdkafka producer from property name to value, with `onEvent` as the
  // handler of its events (none: they are only counted). Fails with librdkafka's own
  // error text.
  static Result<std::unique_ptr<Producer>> create(const std::map<std::string, std::string>& props,
                                                  EventHandler onEvent = {});

  ~Producer();  // close()
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // A produce that finds this many records, or bytes of records, taken and not yet
  // reported waits for reports first, while they come: a page is produced much faster
  // than a broker acknowledges it, and without this bound librdkafka's queue would hold
  // up to 100,000 records at once, which a large page's scrape paid for in
  // memory. The bound keeps more than a full batch of librdkafka's (1 MB) in flight, so
  // a nearby broker is never kept waiting; one 20 ms away still takes about 350,000
  // records a second. It is also what a tick of a large page holds of its records and
  // librdkafka's messages (about 5 MiB), which the heap and the spare run blocks keep
  // for the next tick. When no report has come for 100 ms (a broker down or far away),
  // records go on into librdkafka's queue as far as it has room, until one comes.
  static constexpr long kMaxAheadRecords = 15000;
  static constexpr long kMaxAheadBytes = 8 << 20;

  // Produces one record: value copied, partition unassigned, no key, no headers,
  // timestamp 0; then serves the events that have arrived, without waiting. On a full
  // local queue, or when too far ahead of the reports (see kMaxAheadRecords), it serves
  // events for up to 10 ms at a time, which frees room, and tries again, unless the
  // producer is stopping, or giving up (see giveUp): then a record that finds room is
  // taken whatever the reports, and one that finds none is given up. `refusal` receives
  // librdkafka's text when the result is Produced::refused.
  Produced produce(std::string_view topic, std::string_view value, std::string* refusal = nullptr);

  // Produces the records of `run` to `topic` as produce does each, in their order, with
  // one call into librdkafka for as many of them as its local queue takes, and serves the
  // events that have arrived after each call. Settles the records in order: all of them,
  // or up to and including the first that is abandoned or stopped. A record the queue
  // had no room for waits, and those after it with it, until there is room. The records
  // are not copied: the producer takes the run's bytes over (RecordRun::handOverBytes)
  // and keeps them until every report is served; the run goes on in other memory.
  void produceRun(std::string_view topic, RecordRun& run);

  // Serves the events that have arrived, waiting up to `waitMs` for the first.
  void serve(int waitMs);

  // Whether a flush ends once the producer is stopping (see stop): a scrape pass's
  // flush does, so that the stop's own flush, with its own limit, starts at once.
  enum class OnStop { goOn, end };

  // Serves events until nothing is outstanding or `timeoutMs` passed, or with
  // OnStop::end until the producer is stopping. Returns 0 when nothing is outstanding,
  // else what still is. It waits without spinning, whatever the broker does.
  int flush(int timeoutMs, OnStop onStop = OnStop::goOn);

  // A fatal error is pending: the process ends at the cycle's next wait, so from now
  // on a record that finds the local queue full is given up (Produced::abandoned)
  // instead of waiting for room. Records that find room are still taken. The delivery
  // watch calls this when it reports a failed delivery.
  void giveUp();

  // True once produce has given a record up: whoever produces should stop too.
  bool gaveUp() const;

  // The program is stopping: from now on every record is turned away
  // (Produced::stopped) without being queued, also one that waits for room, so that
  // a scrape stops at its next record. Returns once records being handed to
  // librdkafka at the call are counted: from then on `taken` is final, and the counts
  // say what a process that ends now loses.
  void stop();
  bool stopping() const;

  // Records taken (queued) whose delivery report has not been served yet.
  long unreported() const;
  // Records taken that were not delivered: not reported yet, or reported failed.
  long undelivered() const;

  // Destroys the client; records still queued are dropped without reports.
  void close();

  // The librdkafka client, or nullptr once closed.
  rd_kafka_t* handle();

 private:
  struct Impl;
  struct Key {};  // only create makes producers

 public:
  explicit Producer(Key);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace florim
