// The settings of florim: one value per command-line flag, filled once by the flag
// parser and read-only afterwards (start-up may replace monitoredHost once).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "build_info.h"
#include "cli/flags.h"
#include "log/log_config.h"

namespace florim {

struct Settings {
  std::string org;
  std::string orgPass;
  std::string orgPassFile;  // a file holding orgPass, read at start-up
  std::string kafkaBootstrap;
  std::string kafkaUser;
  std::string kafkaPassword;
  std::string kafkaPasswordFile;  // a file holding kafkaPassword, read at start-up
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

// The flags whose values never appear in any output. The secret files' paths may.
inline constexpr std::string_view kSecretFlags[] = {"kafka.password", "org-secret"};

// Every flag of florim in registration order, for the program started as `name`.
flags::Command commandLine(std::string_view name, const BuildInfo& info);

// A command line that passed every check, with its logging settings.
struct Startup {
  Settings settings;
  log::Config logConfig;
};

using CommandLineOutcome = std::variant<Startup, flags::Document, flags::Failure>;

// Parses the arguments after the program name into the settings, reads the secret
// files and checks the logging settings; a document to print or an error message
// otherwise.
CommandLineOutcome parseCommandLine(std::string_view name, std::span<const std::string> args,
                                    const BuildInfo& info);

// The scrape period as a duration: `seconds` seconds, clamped to what a
// nanosecond duration can hold.
std::chrono::nanoseconds scrapeInterval(int64_t seconds);

}  // namespace florim
