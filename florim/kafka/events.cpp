// Text forms of the producer's events.
#include "kafka/events.h"

#include <fmt/format.h>

namespace florim {

std::string offsetText(int64_t offset) {
  // A KafkaEvent whose offset was never set holds -1001, RD_KAFKA_OFFSET_INVALID, and so reads
  // "unset"; other negative values fall through to decimal.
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
  // Delivery errors usually arrive with empty text, so the code's description is what they show.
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
  // Reached only if kind holds no enumerator; the switch has no default, so compilers can warn
  // about an unhandled Kind.
  return {};
}

std::string KafkaEvent::failedStr() const {
  // Without an error the parentheses stay empty, as in "<null>[-1]@unset()" for a default event.
  return fmt::format("{}[{}]@{}({})", topic ? *topic : "<null>", partition, offsetText(offset),
                     error ? error->str() : std::string());
}

}  // namespace florim
