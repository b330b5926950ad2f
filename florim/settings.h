// The settings of florim: one value per command-line flag, filled once by the flag
// parser and read-only afterwards (start-up may replace monitoredHost once).
#pragma once

#include <cstdint>
#include <string>

namespace florim {

struct Settings {
  std::string org;
  std::string orgPass;
  std::string kafkaBootstrap;
  std::string kafkaUser;
  std::string kafkaPassword;
  std::string kafkaProtocol;
  std::string saslMechanism;
  std::string kafkaCA;
  std::string masterAggPort;
  std::string childAggPort;
  std::string leafPort;
  std::string nodePort;
  bool fluentd = false;
  std::string fluentdPort;
  std::string extraPorts;
  std::string monitoredHost;
  std::string clusterId;
  int64_t scrapePeriod = 0;
  std::string scrapeMode;
  std::string scrapePath;
  std::string scrapeClusterPath;
  std::string scrapeSamplesPath;
  std::string customMetricsTopic;
  std::string customSamplesTopic;
  std::string kafkaDebug;
  int64_t shortenHost = 0;
  std::string logLevel;
  std::string logFormat;
};

}  // namespace florim
