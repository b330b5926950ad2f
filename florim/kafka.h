// The Kafka side of florim: a thin producer layer over librdkafka (event queue fed
// by the producing thread and a poller thread, flush, close), the endpoint choice of
// connectToKafka, and the delivery watcher that turns a failed delivery into a fatal
// error.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "queue.h"
#include "scraper/record_sink.h"

namespace florim {

struct Settings;

// A Kafka error: code, text (may be empty) and whether librdkafka called it fatal.
struct KafkaError {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string text;
  bool fatal = false;
  // The text, or librdkafka's description of the code; "Fatal error: " in front when fatal.
  std::string str() const;
};

// One event of the producer's event queue: the producer asks librdkafka for delivery
// reports and client errors only.
struct KafkaEvent {
  enum class Kind { delivery, error };
  // Every field but `error` belongs to delivery events. The queue holds up to a million
  // events, so an event is kept small: 48 bytes.
  Kind kind = Kind::delivery;
  int32_t partition = -1;
  // Absent when the report names none. It points into the producer's table of topic
  // names, which lives as long as the producer: a delivery report copies no string.
  std::optional<std::string_view> topic;
  int64_t offset = -1001;
  // delivery: absent when delivered; error events: always set. Behind a pointer, since
  // it is rare and would more than double the size of every event.
  std::unique_ptr<KafkaError> error;
  // "%s[%d]@%s" for a delivery, the error's text form for an error event.
  std::string str() const;
  // "%s[%d]@%s(%s)" of a failed delivery; the topic is "<null>" when there is none.
  std::string failedStr() const;
};

// "unset", "stored", "beginning", "end" for the logical offsets, else decimal.
std::string offsetText(int64_t offset);

class Producer {
 public:
  // Creates the librdkafka producer from property name to value, with delivery
  // reports and error events routed to the event queue, and starts the poller.
  // Fails with librdkafka's own error text.
  static Result<std::unique_ptr<Producer>> create(const std::map<std::string, std::string>& props);

  ~Producer();  // close()
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Produces one record: value copied, partition unassigned, no key, no headers,
  // timestamp 0. On a full local queue it waits for delivery reports to free room
  // and tries again, unless the producer is giving up (see giveUp). The calling thread
  // also moves delivery reports from librdkafka to the event queue, between records
  // and while it waits, so that the poller has little to do while records flow.
  // `refusal` receives librdkafka's text when the result is Produced::refused.
  Produced produce(std::string_view topic, std::string_view value, std::string* refusal = nullptr);

  // A fatal error is pending: the process ends at the cycle's next wait, so from now
  // on a record that finds the local queue full is given up (Produced::abandoned)
  // instead of waiting for room. Records that find room are still taken. The delivery
  // watcher calls this when it reports a failed delivery. Safe from any thread.
  void giveUp();

  // True once produce has given a record up: whoever produces should stop too.
  bool gaveUp() const;

  // The program is stopping: from now on every record is turned away
  // (Produced::stopped) without being queued, also one that waits for room, so that
  // a scrape stops at its next record. Safe from any thread.
  void stop();
  bool stopping() const;

  // Records taken (queued) whose delivery report has not arrived yet.
  long unreported() const;
  // Records taken that were not delivered: not reported yet, or reported failed.
  long undelivered() const;

  // Serves librdkafka's events until nothing is outstanding or timeoutMs passed.
  // Returns 0 when nothing is outstanding, else what still is.
  int flush(int timeoutMs);

  // The next event, waiting for one; nullopt once the queue is closed.
  std::optional<KafkaEvent> nextEvent();

  // The events waiting now, oldest first and up to a bound, in place of what `batch`
  // held; waits for one. The events of a batch count as unread, so that flush waits
  // for them, until the next call. False once the queue is closed and drained.
  bool nextEvents(std::vector<KafkaEvent>& batch);

  // Stops the poller and closes the event queue: the watcher ends once it has read
  // every event forwarded so far. Reports that arrive later are not forwarded.
  void endEvents();

  // endEvents(), then destroys the client.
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

using ErrorQueue = BoundedQueue<Error>;

// Chooses the endpoint from the settings and creates the producer; on failure puts
// the reason on `quit` and returns nullptr.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit);
// The same with the hosted endpoint ("host:port") given instead of the build's own.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit,
                                         std::string_view hostedServers);

// Task body of the delivery watcher: logs each event at debug level; for a failed
// delivery prints "Delivery failed: %v\n" on standard output, makes the producer give
// up (see Producer::giveUp) and puts the error on `quit`. Ends when the event queue
// is closed.
void watchDeliveries(const std::shared_ptr<Producer>& holder, ErrorQueue& quit);

}  // namespace florim
