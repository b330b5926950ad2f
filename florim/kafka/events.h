// What librdkafka tells the producer about its records and its connections, and the
// text forms florim writes of them.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace florim {

// A Kafka error: code, text (may be empty) and whether librdkafka called it fatal.
struct KafkaError {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string text;
  bool fatal = false;
  // The text, or librdkafka's description of the code; "Fatal error: " in front when fatal.
  std::string str() const;
};

// One event of the producer: the delivery report of one record, or a client error.
// It is handed to the producer's event handler and lives only for that call.
struct KafkaEvent {
  enum class Kind { delivery, error };
  // Every field but `error` belongs to delivery events.
  Kind kind = Kind::delivery;
  int32_t partition = -1;
  // Absent when the report names none; points into librdkafka's own topic name.
  std::optional<std::string_view> topic;
  int64_t offset = -1001;
  // delivery: absent when delivered; error events: always set.
  std::optional<KafkaError> error;

  // "%s[%d]@%s" for a delivery, the error's text form for an error event.
  std::string str() const;
  // "%s[%d]@%s(%s)" of a failed delivery; the topic is "<null>" when there is none.
  std::string failedStr() const;
};

// "unset", "stored", "beginning", "end" for the logical offsets, else decimal.
std::string offsetText(int64_t offset);

}  // namespace florim
