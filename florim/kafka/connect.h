// Opening florim's producer: the endpoint chosen from the settings, the hosted mode's
// CA file checked, the producer created with the delivery watch as its event handler.
#pragma once

#include <memory>
#include <string_view>

#include "error_queue.h"
#include "kafka/producer.h"

namespace florim {

struct Settings;

// Chooses the endpoint from the settings and creates the producer, whose failed
// deliveries go to `quit` (see watchDeliveries); on failure puts the reason on `quit`
// and returns nullptr. `quit` must outlive the producer.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit);
// The same with the hosted endpoint ("host:port") given instead of the build's own.
std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit,
                                         std::string_view hostedServers);

}  // namespace florim
