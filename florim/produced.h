// What became of one record handed on to be sent: the word that passes between the
// scrapers' record sink and the producer, which know nothing else of each other.
#pragma once

namespace florim {

enum class Produced {
  queued,     // librdkafka took a copy; exactly one delivery report will follow
  refused,    // librdkafka refused it for a reason other than a full queue
  abandoned,  // the local queue was full and the producer has given up (a fatal
              // error is pending): the rest of the page must not be sent
  stopped,    // the program is stopping: the rest of the page must not be sent
};

}  // namespace florim
