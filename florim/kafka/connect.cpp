// connectToKafka; see connect.h.
#include "kafka/connect.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "ascii.h"
#include "kafka/delivery_watch.h"
#include "kafka/endpoint.h"
#include "log/log.h"
#include "settings.h"

namespace florim {
namespace {

// Only a CA file that does not exist stops the hosted connection; any other answer
// leaves the verdict to librdkafka.
Status checkCaFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  return Error{
      fmt::format("stat {}: {}", path, asciiLowered(std::generic_category().message(ENOENT)))};
}

}  // namespace

std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit) {
  return connectToKafka(settings, quit, hostedServers());
}

std::shared_ptr<Producer> connectToKafka(const Settings& settings, ErrorQueue& quit,
                                         std::string_view hosted) {
  const KafkaEndpoint ep = chooseEndpoint(settings, hosted);
  if (ep.mode == EndpointMode::hosted) {
    log::info("Using Tessel cloud analytics endpoint");
    if (Status ca = checkCaFile(settings.kafkaCA); !ca.ok()) {
      quit.push(ca.error());
      return nullptr;
    }
  } else if (ep.mode == EndpointMode::localDevelopment) {
    log::info("Using local development endpoint");
  }
  // Once per process: the producer is made once. Operators and bug reports need to know
  // which librdkafka is inside, bundled or the system's.
  log::debugf("librdkafka {}", rd_kafka_version_str());
  auto created = Producer::create(ep.properties, watchDeliveries(quit));
  if (!created) {
    quit.push(created.error());
    return nullptr;
  }
  std::shared_ptr<Producer> producer = std::move(created.value());
  log::infof("pushing to {}", ep.servers);
  return producer;
}

}  // namespace florim
