// florim: pushes the metrics and samples of a Tessel cluster to Kafka.
//
// main() parses the command line, applies the logging settings, logs the start-up
// lines, resolves the monitored host, builds the target set and hands over to the
// scrape cycle, which never returns. It is the one place that turns a parse outcome
// into an exit status; the cycle ends the process on a fatal error or a stop signal,
// and a stop signal before the cycle has armed its own handlers ends it here.
#include <csignal>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "build_info.h"
#include "cycle.h"
#include "cli/flags.h"
#include "log/journal_stream.h"
#include "log/log.h"
#include "log/logger.h"
#include "scraper/scrape_session.h"
#include "settings.h"
#include "startup.h"
#include "stop_signals.h"
#include "targets.h"

int main(int argc, char** argv) {
  using namespace florim;
  // A log reader that went away must not end the process: the write fails with EPIPE
  // and the line is dropped, while the records go on to Kafka.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything starts a thread (librdkafka, curl): the stop signals are taken by
  // their own thread, never by a handler in some other thread. Until the cycle arms
  // its handlers nothing has been taken to deliver, so a stop ends florim at once with
  // the cycle's stop line.
  startStopSignals([](int signal) {
    log::infof("received {}: stopping, 0 records outstanding", signalName(signal));
    std::_Exit(0);
  });
  const std::string name = flags::invocationName(argc > 0 ? argv[0] : "", "florim");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const BuildInfo info = thisBuild();

  CommandLineOutcome outcome = parseCommandLine(name, args, info);
  if (const auto* doc = std::get_if<flags::Document>(&outcome)) {
    log::writeAll(doc->toStdout ? 1 : 2, doc->text);
    return 0;
  }
  if (const auto* failure = std::get_if<flags::Failure>(&outcome)) {
    log::writeAtPriority(2, log::SyslogSeverity::err, flags::errorLine(name, failure->message));
    return 1;
  }
  Startup& startup = std::get<Startup>(outcome);
  if (Status s = log::configure(startup.logConfig); !s.ok()) {
    log::writeAtPriority(2, log::SyslogSeverity::err, flags::errorLine(name, s.error().text));
    return 1;
  }

  logStartLines(info, commandLine(name, info), args);
  if (Status s = checkConfigs(startup.settings); !s.ok()) {
    log::fatalf("hostname error {}", s.error().text);
  }
  TargetSet pushScrapers = buildScrapers(startup.settings, systemHostname);
  scrapeLoop(startup.settings, std::move(pushScrapers),
             scrapeInterval(startup.settings.scrapePeriod));
}
