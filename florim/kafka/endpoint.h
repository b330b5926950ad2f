// Which brokers florim pushes to and with which credentials: a pure function of the
// settings, so that connectToKafka only logs, checks the CA file and creates.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace florim {

struct Settings;

enum class EndpointMode { hosted, localDevelopment, configured };

struct KafkaEndpoint {
  EndpointMode mode = EndpointMode::configured;
  std::string servers;                            // bootstrap.servers, port rule applied
  std::map<std::string, std::string> properties;  // handed to the producer as they stand
};

// The hosted analytics endpoint of this build, "host:9095"; defined in hosted_host.cpp,
// which alone sees the build setting.
std::string hostedServers();

// First match wins: hosted (org and org secret, no bootstrap), local development
// (org, no secret, no bootstrap), else the configured bootstrap. `hosted` is the
// servers text of the hosted mode.
KafkaEndpoint chooseEndpoint(const Settings& settings, std::string_view hosted);

}  // namespace florim
