// Endpoint and credential choice for the Kafka producer.
#include "kafka_endpoint.h"

#include "settings.h"

namespace florim {

KafkaEndpoint chooseEndpoint(const Settings& s, std::string_view hosted) {
  KafkaEndpoint ep;
  std::string user = s.kafkaUser, password = s.kafkaPassword, protocol = s.kafkaProtocol,
              mechanism = s.saslMechanism;
  ep.servers = s.kafkaBootstrap;
  if (!s.org.empty() && !s.orgPass.empty() && s.kafkaBootstrap.empty()) {
    ep.mode = EndpointMode::hosted;
    ep.servers = hosted;
    protocol = "sasl_ssl";
    mechanism = "SCRAM-SHA-512";
    user = s.org + "_user";
    password = s.orgPass;
  } else if (!s.org.empty() && s.kafkaBootstrap.empty()) {
    ep.mode = EndpointMode::localDevelopment;
    ep.servers = "localhost:9092";
    protocol = "plaintext";
  }
  // Only the whole text is looked at: in a list without ports the last entry gets one.
  if (ep.servers.find(':') == std::string::npos) ep.servers += ":9095";

  ep.properties = {
      {"bootstrap.servers", ep.servers}, {"security.protocol", protocol},
      {"sasl.mechanism", mechanism},     {"sasl.username", user},
      {"sasl.password", password},       {"ssl.ca.location", s.kafkaCA},
  };
  if (!s.kafkaDebug.empty()) ep.properties.emplace("debug", s.kafkaDebug);
  return ep;
}

}  // namespace florim
