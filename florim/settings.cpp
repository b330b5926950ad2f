// The flag table of florim and its binding to the settings.
#include "settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "ascii.h"
#include "manual.h"

namespace florim {
namespace {

using Field =
    std::variant<std::monostate, std::string Settings::*, int64_t Settings::*, bool Settings::*>;

// Ties one command-line flag to the Settings member that takes its value. A flag that the flags
// library handles itself holds the empty alternative of Field, so parsing it stores nothing.
struct Binding {
  flags::Flag flag;
  Field field;
};

// Collects the bindings in registration order. That order matters beyond the help text:
// parseCommandLine uses a flag's position here to find its field again.
struct FlagTable {
  std::vector<Binding> bindings;

  // A default of nullopt means the flag has no default at all, which differs from an empty text as
  // default. The kind is not set here, so a text flag keeps the one that flags::Flag starts with.
  void text(std::string name, std::string Settings::*field, std::optional<std::string> def,
            std::string help, std::string placeholder, bool hidden = false) {
    flags::Flag f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.defaultValue = std::move(def);
    f.placeholder = std::move(placeholder);
    f.hidden = hidden;
    bindings.push_back({std::move(f), field});
  }
  // The default is passed as text, like one typed on the command line, and is not optional: an
  // integer flag registered here has a default.
  void integer(std::string name, int64_t Settings::*field, std::string def, std::string help,
               std::string placeholder, bool hidden = false) {
    flags::Flag f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.kind = flags::Kind::integer;
    f.defaultValue = std::move(def);
    f.placeholder = std::move(placeholder);
    f.hidden = hidden;
    bindings.push_back({std::move(f), field});
  }
  // A toggle starts as false, has no placeholder and cannot be hidden through this helper.
  void toggle(std::string name, bool Settings::*field, std::string help) {
    flags::Flag f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.kind = flags::Kind::toggle;
    f.defaultValue = "false";
    bindings.push_back({std::move(f), field});
  }
};

constexpr bool kHidden = true;

// Builds a fresh table on each call. A new setting needs a member in Settings and one line here;
// the type of the member pointer then decides which branch of parseCommandLine stores the value.
std::vector<Binding> bindings() {
  FlagTable t;
  // The flags library's own flags come first, bound to no field.
  for (flags::Flag& f : flags::parserFlags()) t.bindings.push_back({std::move(f), {}});

  t.text("org", &Settings::org, std::nullopt, "Required org prefix", "ORG");
  // This changes the entry pushed last, so it must stay directly after the registration of org.
  t.bindings.back().flag.required = true;
  t.text("org-secret", &Settings::orgPass, "", "Org secret", "SECRET");
  // Hidden: the secret files keep the secrets out of the process's command line.
  t.text("org-secret-file", &Settings::orgPassFile, std::nullopt,
         "File to read the org secret from, instead of --org-secret; one trailing newline "
         "is dropped",
         "FILE", kHidden);
  t.text("kafka.bootstrap", &Settings::kafkaBootstrap, "", "Push to kafka.", "SERVERS", kHidden);
  t.text("kafka.user", &Settings::kafkaUser, "pusher", "Authenticating kafka user", "USER",
         kHidden);
  t.text("kafka.password", &Settings::kafkaPassword, std::nullopt, "Authenticating kafka secret",
         "SECRET", kHidden);
  t.text("kafka.password-file", &Settings::kafkaPasswordFile, std::nullopt,
         "File to read the kafka secret from, instead of --kafka.password; one trailing "
         "newline is dropped",
         "FILE", kHidden);
  t.text("kafka.protocol", &Settings::kafkaProtocol, "sasl_ssl", "Secure kafka connection",
         "PROTOCOL", kHidden);
  t.text("sasl.mechanism", &Settings::saslMechanism, "SCRAM-SHA-512",
         "Algorithm for SASL Authentication", "MECHANISM", kHidden);
  t.text("kafka.ssl-ca", &Settings::kafkaCA, "/etc/tessel/push-ca", "CA to verify the broker",
         "FILE", kHidden);
  t.text("tessel.ma.ports", &Settings::masterAggPort, "9104", "tessel_exporter ports for MA",
         "PORTS", kHidden);
  t.text("tessel.agg.ports", &Settings::childAggPort, "", "tessel_exporter ports for AGG", "PORTS",
         kHidden);
  t.text("tessel.leaf.ports", &Settings::leafPort, "", "tessel_exporter ports for LEAF", "PORTS",
         kHidden);
  t.text("node.exporter.port", &Settings::nodePort, "9100", "node_exporter port", "PORT");
  t.toggle("scrape.fluentd", &Settings::fluentd, "flag to scrape fluentd");
  t.text("fluentd.exporter.port", &Settings::fluentdPort, "24231", "fluentd port", "PORT", kHidden);
  t.text("extra.exporter.ports", &Settings::extraPorts, "", "ports for extra exporters to scrape",
         "PORTS");
  t.text("monitor.hosts", &Settings::monitoredHost, "localhost", "hosts to monitor", "HOSTS");
  t.text("cluster.name", &Settings::clusterId, "<cluster>", "cluster to monitor", "NAME");
  t.integer("scrape.period", &Settings::scrapePeriod, "60", "how often to scrape", "SECONDS");
  t.text("scrape.mode", &Settings::scrapeMode, "cluster",
         "cluster (only scrapes MA) or node (scrapes all nodes)", "MODE");
  t.text("scrape.metrics-path", &Settings::scrapePath, "/metrics", "path for node metrics", "PATH",
         kHidden);
  t.text("scrape.cluster-metrics-path", &Settings::scrapeClusterPath, "/cluster-metrics",
         "path for cluster metrics", "PATH", kHidden);
  t.text("scrape.samples-path", &Settings::scrapeSamplesPath, "/samples",
         "path for cluster samples", "PATH", kHidden);
  t.text("scrape.metrics-topic", &Settings::customMetricsTopic, "", "Topic to use for metrics",
         "TOPIC", kHidden);
  t.text("scrape.samples-topic", &Settings::customSamplesTopic, "", "Topic to use for samples",
         "TOPIC", kHidden);
  t.text("kafka.debug", &Settings::kafkaDebug, "", "kafka debug level", "CONTEXTS", kHidden);
  t.integer("short.hostname", &Settings::shortenHost, "1", "how many hostname levels to keep",
            "LEVELS", kHidden);

  // Start-up: the logging flags, then the version, then the -h short form, then
  // the hidden alias of tessel.agg.ports.
  t.text("log.level", &Settings::logLevel, "info",
         "Only log messages with the given severity or above. Valid levels: [debug, info, warn, "
         "error, fatal]",
         "LEVEL");
  t.text("log.format", &Settings::logFormat, "logger:stderr",
         "Set the log target and format. Example: \"logger:syslog?appname=bob&local=7\" or "
         "\"logger:stdout?json=true\"",
         "URL");
  t.bindings.push_back({flags::versionFlag(), {}});
  // The help flag is found by its action, not by its position, so the loop works wherever the
  // library's flags stand in the table.
  for (Binding& b : t.bindings) {
    if (b.flag.action == flags::Action::help) b.flag.shortName = 'h';
  }
  // Both names write childAggPort. The alias has no default, while tessel.agg.ports has the empty
  // text, so just one of the two carries a default for the shared field.
  t.text("tessel.ca.ports", &Settings::childAggPort, std::nullopt, "Alias of --tessel.agg.ports",
         "PORTS", kHidden);
  // The move is needed because bindings is a member of t: returning it plainly would copy the
  // whole vector.
  return std::move(t.bindings);
}

// Copies the flags out of the table, which stays whole for the caller.
flags::Command makeCommand(std::string_view name, const BuildInfo& info,
                           const std::vector<Binding>& table) {
  flags::Command c;
  c.name = name;
  c.summary = "Pushes the metrics and samples of a Tessel cluster to Kafka.";
  c.description =
      "Every scrape period, florim fetches the metrics pages of the Tessel exporters (in node "
      "mode also those of the host metrics exporter and, when asked, of fluentd; in every mode "
      "those of any extra exporters) and the samples page of the master aggregator, and produces "
      "every metric and sample line as one Kafka record, to the topics ORG_metrics and "
      "ORG_blobs. It is configured by its flags alone.";
  c.version = info.version;
  c.versionText = versionText("florim", info);
  // Keeps the table's order, so that flag number i of the command is table[i]. Skipping or sorting
  // entries here would make parseCommandLine store values in the wrong fields.
  for (const Binding& b : table) c.flags.push_back(b.flag);
  c.manSections = manualSections();
  return c;
}

// A secret that may come from a flag or from a file named by another flag.
struct SecretSource {
  std::string_view flag;
  std::string_view fileFlag;
  std::string Settings::*secret;
  std::string Settings::*file;
};

// The names must match those registered in bindings() exactly. given() answers false for an
// unknown name, so a misspelt file flag would be ignored without an error.
constexpr SecretSource kSecretSources[] = {
    {"org-secret", "org-secret-file", &Settings::orgPass, &Settings::orgPassFile},
    {"kafka.password", "kafka.password-file", &Settings::kafkaPassword,
     &Settings::kafkaPasswordFile},
};

// A secret is a line of text; this much is a wrong file (/dev/zero never ends).
constexpr std::size_t kMaxSecretFile = 64 << 10;

// "open /etc/florim/secret: no such file or directory"
std::string fileError(std::string_view op, const std::string& path, int err) {
  // The system's message is lowered to fit after the colon. The error number comes in as an
  // argument, so the caller reads errno before anything here can change it.
  return fmt::format("{} {}: {}", op, path, asciiLowered(std::generic_category().message(err)));
}

// The content of the file at `path`, without one trailing newline: a file written by
// echo gives its secret, while a carriage return or a second newline stays part of it.
// Only a regular file is read: a FIFO nobody writes would hold start-up in open or
// read, and a device or a directory holds no secret. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer; it changes nothing for a regular file.
Result<std::string> readSecretFile(const std::string& path) {
  // Closes the descriptor on every way out of the function, including the early error returns.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return Error{fileError("open", path, errno)};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error{fileError("stat", path, errno)};
  // Opening a directory for reading can succeed, so it is caught here and reported with the error
  // that read would give.
  if (S_ISDIR(st.st_mode)) return Error{fileError("read", path, EISDIR)};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("open {}: not a regular file", path)};
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered data; trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{fileError("read", path, errno)};
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Checked after each piece, so memory use stays within the limit plus one buffer. A file of
    // exactly 65536 bytes passes and one of 65537 is refused; a trailing newline counts, since it
    // is dropped only later.
    if (content.size() > kMaxSecretFile) return Error{fileError("read", path, EFBIG)};
  }
  // The test for empty comes first because back() on an empty string is undefined. An empty file
  // is no error and gives an empty secret.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// The two vectors run in parallel: entry i of the second tells whether flag i of the table was
// given. A name that is not in the table counts as not given.
bool given(const std::vector<Binding>& table, const std::vector<bool>& given,
           std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].flag.name == name) return given[i];
  return false;
}

// Fills the secrets named by their file flags; a secret given both ways is refused,
// since either choice would silently drop what the operator wrote.
Status readSecrets(const std::vector<Binding>& table, const std::vector<bool>& named, Settings& s) {
  // Stops at the first error, so a problem with the org secret is reported before one with the
  // kafka secret.
  for (const SecretSource& source : kSecretSources) {
    // Without its file flag, the secret keeps the value that the flag parsing stored.
    if (!given(table, named, source.fileFlag)) continue;
    if (given(table, named, source.flag))
      return Error{fmt::format("cannot pass both --{} and --{}", source.flag, source.fileFlag)};
    // The member access binds tighter than the pointer-to-member operator, so this reads
    // s.*(source.file), the path stored by the assignment loop.
    auto secret = readSecretFile(s.*source.file);
    if (!secret) return secret.error();
    s.*source.secret = std::move(*secret);
  }
  return {};
}

}  // namespace

flags::Command commandLine(std::string_view name, const BuildInfo& info) {
  return makeCommand(name, info, bindings());
}

CommandLineOutcome parseCommandLine(std::string_view name, std::span<const std::string> args,
                                    const BuildInfo& info) {
  // The same table builds the command and later resolves the assignments; both uses rely on its
  // order staying unchanged in between.
  std::vector<Binding> table = bindings();
  flags::Outcome outcome = flags::parse(makeCommand(name, info, table), args);
  if (auto* doc = std::get_if<flags::Document>(&outcome)) return std::move(*doc);
  if (auto* failure = std::get_if<flags::Failure>(&outcome)) return std::move(*failure);

  Startup startup;
  Settings& s = startup.settings;
  flags::Parsed& parsed = std::get<flags::Parsed>(outcome);
  // Assignments are applied in the order the parser lists them, so when two of them reach one
  // field, as an alias can, the later one stays.
  for (flags::Assignment& a : parsed.assignments) {
    // The flag number in an assignment is an index into the table. For a flag bound to no field
    // none of the branches below matches, and its value is dropped.
    const Field& field = table[a.flag].field;
    if (auto* text = std::get_if<std::string Settings::*>(&field)) {
      s.*(*text) = std::get<std::string>(std::move(a.value));
    } else if (auto* number = std::get_if<int64_t Settings::*>(&field)) {
      s.*(*number) = std::get<int64_t>(a.value);
    } else if (auto* on = std::get_if<bool Settings::*>(&field)) {
      s.*(*on) = std::get<bool>(a.value);
    }
  }
  // Must follow the loop above, which stores the file paths. A secret read here replaces what that
  // loop left in the secret's field.
  if (Status read = readSecrets(table, parsed.given, s); !read)
    return flags::Failure{read.error().text};
  // Checked before returning, so a bad log level or format ends as a Failure like any other
  // command-line error.
  auto logConfig = log::parseConfig(s.logLevel, s.logFormat);
  if (!logConfig.ok()) return flags::Failure{logConfig.error().text};
  startup.logConfig = std::move(*logConfig);
  return startup;
}

// Zero and negative periods pass through as they are; only values beyond the range are clamped.
std::chrono::nanoseconds scrapeInterval(int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr int64_t kPerSecond = 1'000'000'000;
  // Compares before multiplying, because signed overflow is undefined. The quotient is 9223372036,
  // so that many seconds still convert exactly, while 9223372037 gives the maximum.
  if (seconds > nanoseconds::max().count() / kPerSecond) return nanoseconds::max();
  if (seconds < nanoseconds::min().count() / kPerSecond) return nanoseconds::min();
  return nanoseconds(seconds * kPerSecond);
}

}  // namespace florim
