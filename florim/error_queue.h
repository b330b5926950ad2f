// The scrape cycle's two error queues, `quit` (fatal errors) and `cont` (scrape
// errors): bounded, first in first out.
#pragma once

#include "error.h"
#include "queue.h"

namespace florim {

using ErrorQueue = BoundedQueue<Error>;

}  // namespace florim
