// The Kafka side of florim: a thin producer layer over librdkafka (event queue fed
// by a poller thread, flush, close), the endpoint choice of connectToKafka, and the
// delivery watcher that turns a failed delivery into a fatal error.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "queue.h"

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

// One event of the producer's event queue.
struct KafkaEvent {
  enum class Kind { delivery, error, stats, tokenRefresh };
  Kind kind = Kind::delivery;
  // delivery events
  // Absent when the report names none. It points into the producer's table of topic
  // names, which lives as long as the producer: a delivery report copies no string.
  std::optional<std::string_view> topic;
  int32_t partition = -1;
  int64_t offset = -1001;
  std::optional<KafkaError> error;  // delivery: absent when delivered; error events: always set
  std::string stats;                // statistics events
  // "%s[%d]@%s" for a delivery, the error's text form for an error event.
  std::string str() const;
  // "%s[%d]@%s(%s)" of a failed delivery; the topic is "<null>" when there is none.
  std::string failedStr() const;
};

// "unset", "stored", "beginning", "end" for the logical offsets, else decimal.
std::string offsetText(int64_t offset);

// What became of one record handed to Producer::produce.
enum class Produced {
  queued,     // librdkafka took a copy; exactly one delivery event will follow
  refused,    // librdkafka refused it for a reason other than a full queue
  abandoned,  // the local queue was full and the abandon check said to stop waiting
};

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
  // and tries again, until `abandonWhen` (if set) says a fatal error is pending.
  // `refusal` receives librdkafka's text when the result is Produced::refused.
  Produced produce(std::string_view topic, std::string_view value, std::string* refusal = nullptr);

  // Called while produce waits for room; returning true gives the record up.
  void setAbandonCheck(std::function<bool()> check);

  // Serves librdkafka's events until nothing is outstanding or timeoutMs passed.
  // Returns 0 when nothing is outstanding, else what still is.
  int flush(int timeoutMs);

  // The next event, waiting for one; nullopt once the queue is closed.
  std::optional<KafkaEvent> nextEvent();

  // The events waiting now, oldest first and up to a bound, in place of what `batch`
  // held; waits for one. The events of a batch count as unread, so that flush waits
  // for them, until the next call. False once the queue is closed and drained.
  bool nextEvents(std::vector<KafkaEvent>& batch);

  // Stops the poller, closes the event queue (ending the watcher) and destroys the client.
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
// the reason on `quit` and returns nullptr. The producer gives up a record waiting
// for room in a full local queue once `quit` holds an error, so `quit` must outlive it.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit);
// The same with the hosted endpoint ("host:port") given instead of the build's own.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit,
                                         std::string_view hostedServers);

// Task body of the delivery watcher: logs each event at debug level, prints
// "Delivery failed: %v\n" on standard output for a failed delivery and puts its
// error on `quit`. Ends when the event queue is closed.
void watchDeliveries(const std::shared_ptr<Producer>& holder, ErrorQueue& quit);

}  // namespace florim
