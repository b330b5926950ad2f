// Placeholder until the scrape cycle is built.
#include "cycle.h"

#include "log.h"

namespace florim {

void scrapeLoop(const Settings&, std::chrono::nanoseconds) {
  log::fatal("scrape cycle not built yet");
}

}  // namespace florim
