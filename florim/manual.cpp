// The manual page sections of florim after its options; see manual.h.
#include "manual.h"

namespace florim {

// Builds the closing part of the manual page as a list of pairs, a section title and its body in
// roff man markup, in the order of the vector. The bodies are fixed text: no setting, flag table
// or other state is read, and each call returns a fresh vector that the caller owns. Nothing ties
// the wording to the code it describes, so a change to an exit status, a file path, a flag's name
// or the wait after a signal has to be carried over here by hand. Exit status 1 after a fatal
// line, for instance, is what writeFatal passes to _Exit.
std::vector<flags::ManSection> manualSections() {
  // Adjacent literals join into one body, and a comma there would split it. Every piece ends in \n
  // because roff knows a request such as .TP only at the start of a line; .TP then takes the next
  // line as the tag and the lines after it as the indented text. Backslashes are doubled for C++:
  // "\\-\\-org=acme \\e\n" reaches roff as \-\-org=acme \e and prints as --org=acme \, with real
  // minus signs that can be pasted into a shell. \fB needs its \fR, or the bold runs on. In the
  // examples .nf keeps the line breaks until .fi, and .RS indents until .RE.
  return {
      {"FILES",
       ".TP\n"
       ".I /lib/systemd/system/florim.service\n"
       "The systemd unit. It reads its settings from the environment file and hands the\n"
       "secrets to florim as systemd credentials, so that they never appear on its command\n"
       "line or in its environment.\n"
       ".TP\n"
       ".I /usr/libexec/florim/florim\\-service\n"
       "The unit's start script: builds florim's command line from the settings and runs\n"
       "florim in its place. It refuses to start, with a line that names the setting, when\n"
       "FLORIM_ORG, FLORIM_CLUSTER, FLORIM_HOSTS or FLORIM_MODE is missing or empty, when\n"
       "FLORIM_MODE is neither cluster nor node, and when FLORIM_ARGS holds a secret.\n"
       ".TP\n"
       ".I /etc/tessel/florim.env\n"
       "Settings of the unit: organisation, cluster, hosts, mode, period, Kafka brokers,\n"
       "logging, and in FLORIM_ARGS any further flag (the Kafka user, the exporter ports,\n"
       "the pages' paths). No secrets.\n"
       ".TP\n"
       ".I /etc/tessel/org\\-secret\n"
       "The organisation secret (owner root, mode 0600), read through\n"
       "\\fB\\-\\-org\\-secret\\-file\\fR.\n"
       ".TP\n"
       ".I /etc/tessel/kafka\\-password\n"
       "The Kafka user's password (owner root, mode 0600), read through\n"
       "\\fB\\-\\-kafka.password\\-file\\fR.\n"
       ".TP\n"
       ".I /etc/tessel/push\\-ca\n"
       "The certificate authority that signed the brokers' certificates\n"
       "(\\fB\\-\\-kafka.ssl\\-ca\\fR). The service runs as a dynamic user, not root: the\n"
       "file must be readable by every user (mode 0644).\n"},
      {"SIGNALS",
       ".TP\n"
       ".B SIGTERM, SIGINT\n"
       "Stop producing at the next record (the rest of the pass is not scraped, and a page\n"
       "still being fetched is given up within about a second), log how many records are\n"
       "still outstanding, wait at most 10 seconds for the brokers to acknowledge them, then\n"
       "exit: status 0 when every record was delivered, status 1 with the number of records\n"
       "left undelivered otherwise. A second signal ends the process at once, after the\n"
       "first one's line: status 0 when no record is undelivered, else status 1. A signal\n"
       "before the scrape cycle has begun ends the process at once with status 0.\n"
       ".TP\n"
       ".B SIGPIPE\n"
       "Ignored: a log line whose reader has gone is dropped, and pushing goes on.\n"},
      {"EXIT STATUS",
       ".TP\n"
       ".B 0\n"
       "After the help, version and other documents of the command line, and after a stop by\n"
       "signal, or by two, that left no record undelivered.\n"
       ".TP\n"
       ".B 1\n"
       "After a command\\-line error or an error in the logging settings (one line on\n"
       "standard error), after a fatal error (a fatal log line: a record that could not be\n"
       "delivered, a failed connection to Kafka, a failed host\\-name lookup), after a stop\n"
       "by signal that left records undelivered, and when the unit's start script refuses\n"
       "the settings.\n"},
      {"ENVIRONMENT",
       ".TP\n"
       ".B TZ\n"
       "The time zone of the times in log lines.\n"},
      {"EXAMPLES",
       "Push a cluster's metrics to an operator's Kafka cluster, with the password in a file:\n"
       ".PP\n"
       ".nf\n"
       ".RS\n"
       "florim \\-\\-org=acme \\-\\-cluster.name=prod \\-\\-monitor.hosts=db1 \\e\n"
       "  \\-\\-kafka.bootstrap=kafka1:9093 \\-\\-kafka.password\\-file=/etc/tessel/kafka\\-password\n"
       ".RE\n"
       ".fi\n"
       ".PP\n"
       "Scrape every node every 30 seconds and log JSON lines to standard output:\n"
       ".PP\n"
       ".nf\n"
       ".RS\n"
       "florim \\-\\-org=acme \\-\\-scrape.mode=node \\-\\-monitor.hosts=db1,db2,db3 \\e\n"
       "  \\-\\-scrape.period=30 \\-\\-log.format='logger:stdout?json=true'\n"
       ".RE\n"
       ".fi\n"},
      {"SEE ALSO",
       "\\fBtabrix\\fR(1), \\fBsystemctl\\fR(1), \\fBsystemd.exec\\fR(5), \\fBkcat\\fR(1)\n"},
  };
}

}  // namespace florim
