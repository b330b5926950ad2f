// The delivery watch: what florim does with each event of its producer. A record that
// cannot be delivered ends the process.
#pragma once

#include "error_queue.h"
#include "kafka/producer.h"

namespace florim {

// The producer's event handler: logs "event report %v" at debug level for every event;
// for a failed delivery also writes "Delivery failed: %v\n" to standard output, makes
// the producer give up (see Producer::giveUp) and puts the error on `quit`, where the
// cycle takes it at its next wait. The handler runs on the cycle's own thread, the one
// reader of `quit`, so it never waits for room there: the first failure is the one that
// ends the process, and one that finds `quit` full is only written out. `quit` must
// outlive the producer.
Producer::EventHandler watchDeliveries(ErrorQueue& quit);

}  // namespace florim
