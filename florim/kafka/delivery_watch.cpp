// The delivery watch; see delivery_watch.h.
#include "kafka/delivery_watch.h"

#include <fmt/format.h>
#include <unistd.h>

#include "log/log.h"
#include "log/journal_stream.h"

namespace florim {

Producer::EventHandler watchDeliveries(ErrorQueue& quit) {
  return [&quit](Producer& producer, const KafkaEvent& ev) {
    if (log::enabled(log::Level::debug)) log::debugf("event report {}", ev.str());
    if (ev.kind != KafkaEvent::Kind::delivery || !ev.error) return;
    // One write(2) for the whole line: it must not wait in a stdio buffer, since the
    // process may end soon after it.
    log::writeAtPriority(STDOUT_FILENO, log::SyslogSeverity::err,
                         fmt::format("Delivery failed: {}\n", ev.failedStr()));
    producer.giveUp();
    (void)quit.tryPush(Error{ev.error->str()});
  };
}

}  // namespace florim
