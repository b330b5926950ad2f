// devbroker: a throw-away Kafka cluster for development, tests and benchmarks. It
// runs librdkafka's mock cluster on 127.0.0.1, prints the bootstrap address as its
// first line on standard output, and takes commands on standard input.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forwarder.h"
#include "kafka/handles.h"

namespace {

// Destroyed before the client handle it was made on.
using KafkaMockCluster =
    std::unique_ptr<rd_kafka_mock_cluster_t, florim::Free<rd_kafka_mock_cluster_destroy>>;

// Goes to standard output for --help and to standard error after a bad argument. The options are
// read in parseArgs and the commands in command(), so a change in either place needs one here.
constexpr std::string_view kUsage =
    "usage: devbroker [--brokers N] [--topic NAME[:PARTITIONS]]... [--forward PORT]\n"
    "                 [--fail-produce N] [--rtt MS] [--ignore-stdin]\n"
    "Runs a mock Kafka cluster on 127.0.0.1 and prints its bootstrap address.\n"
    "  --brokers N          brokers in the cluster (default 1)\n"
    "  --topic NAME[:P]     create a topic with P partitions (default 1) before starting;\n"
    "                       topics made on first use get 4\n"
    "  --forward PORT       also accept clients on 127.0.0.1:PORT (e.g. 9092)\n"
    "  --fail-produce N     the first N produce requests fail with a non-retriable error\n"
    "  --rtt MS             every broker answers each request MS milliseconds late\n"
    "  --ignore-stdin       keep running when standard input closes\n"
    "Commands on standard input, one a line, each answered with \"ok\" or \"error: ...\":\n"
    "  fail-produce N       the next N produce requests fail with a non-retriable error\n"
    "  clear                forget the produce failures still pending\n"
    "  topic NAME[:P]       create a topic with P partitions (default 1)\n"
    "  rtt MS               every broker answers each request MS milliseconds late\n"
    "  down                 every broker goes down: connections are closed and refused\n"
    "  up                   every broker comes back\n"
    "Ends on SIGINT or SIGTERM, or when standard input closes.\n";

// The broker answer a failing produce request gets: librdkafka gives up on the
// records at once instead of retrying them until the message timeout.
constexpr rd_kafka_resp_err_t kProduceFailure = RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE;
// Produce in the Kafka protocol. Failures are queued and cleared under this key alone, so other
// kinds of request are not affected.
constexpr int16_t kProduceApiKey = 0;

// What parseArgs fills in and run() reads. An empty `forward` means no extra port, and topic texts
// are kept unparsed until the cluster exists.
struct Options {
  int brokers = 1;
  std::vector<std::string> topics;
  std::optional<uint16_t> forward;
  int failProduce = 0;
  int rtt = 0;
  bool ignoreStdin = false;
};

// Writes straight to the descriptor, so a reader on a pipe gets each line at once with no buffer
// to flush. Short writes are continued. Any error but EINTR drops the rest of the line, which
// includes a reader that has gone, since run() ignores SIGPIPE.
void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Accepts only a whole decimal number within [min, max]. "12x" stops before the end, "" and "+5"
// do not parse, and a value too big for long sets `ec`; all of them give nullopt.
std::optional<long> parseNumber(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// "NAME" or "NAME:PARTITIONS" -> created topic, or the reason it was not.
std::string createTopic(rd_kafka_mock_cluster_t* cluster, std::string_view spec) {
  std::string_view name = spec;
  long partitions = 1;
  // The last colon splits the text: "a:b:3" is topic "a:b" with 3 partitions, while "a:" is
  // refused because its count is empty.
  if (size_t colon = spec.rfind(':'); colon != std::string_view::npos) {
    name = spec.substr(0, colon);
    std::optional<long> n = parseNumber(spec.substr(colon + 1), 1, 100000);
    if (!n) return "bad partition count in topic " + std::string(spec);
    partitions = *n;
  }
  if (name.empty()) return "empty topic name";
  // The C call needs a terminated string, which a view into the command line is not, hence the
  // copy. Replication factor 1 fits even a cluster of one broker.
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, std::string(name).c_str(),
                                                       static_cast<int>(partitions), 1);
  if (err) return "topic " + std::string(name) + ": " + rd_kafka_err2str(err);
  // An empty string means success, here and in the other helpers that return an error text.
  return {};
}

// Queues one error per request to fail. Callers limit `count` to 0..1000000, which keeps the cast
// valid and the array bounded.
void failProduce(rd_kafka_mock_cluster_t* cluster, long count) {
  std::vector<rd_kafka_resp_err_t> errors(static_cast<size_t>(count), kProduceFailure);
  rd_kafka_mock_push_request_errors_array(cluster, kProduceApiKey, errors.size(), errors.data());
}

// Applies `apply` to every broker; the first failure, or empty.
template <class F>
std::string eachBroker(int brokers, F apply) {
  // The mock cluster numbers its brokers from 1. The loop stops at the first failure, so brokers
  // before it keep the change.
  for (int id = 1; id <= brokers; ++id)
    if (rd_kafka_resp_err_t err = apply(id)) return rd_kafka_err2str(err);
  return {};
}

std::string setRtt(rd_kafka_mock_cluster_t* cluster, int brokers, long ms) {
  return eachBroker(brokers, [&](int id) {
    return rd_kafka_mock_broker_set_rtt(cluster, id, static_cast<int>(ms));
  });
}

// Runs one command line; returns the reply.
std::string command(rd_kafka_mock_cluster_t* cluster, int brokers, std::string_view line) {
  // Splits at the first space only: "rtt 50" gives "rtt" and "50", but "rtt  50" leaves a space in
  // the argument and is refused as a number. Without a space, substr takes the whole line as the
  // verb.
  size_t space = line.find(' ');
  std::string_view verb = line.substr(0, space);
  std::string_view arg = space == std::string_view::npos ? "" : line.substr(space + 1);
  if (verb == "fail-produce") {
    std::optional<long> n = parseNumber(arg, 0, 1000000);
    if (!n) return "error: fail-produce wants a count, got \"" + std::string(arg) + "\"";
    failProduce(cluster, *n);
    return "ok";
  }
  // A verb with an argument it does not take, or "topic" without one, matches no branch and ends
  // as an unknown command.
  if (verb == "clear" && arg.empty()) {
    rd_kafka_mock_clear_request_errors(cluster, kProduceApiKey);
    return "ok";
  }
  if (verb == "topic" && !arg.empty()) {
    std::string err = createTopic(cluster, arg);
    return err.empty() ? "ok" : "error: " + err;
  }
  if (verb == "rtt") {
    std::optional<long> ms = parseNumber(arg, 0, 3600000);
    if (!ms) return "error: rtt wants milliseconds, got \"" + std::string(arg) + "\"";
    std::string err = setRtt(cluster, brokers, *ms);
    return err.empty() ? "ok" : "error: " + err;
  }
  if ((verb == "down" || verb == "up") && arg.empty()) {
    std::string err = eachBroker(brokers, [&](int id) {
      return verb == "down" ? rd_kafka_mock_broker_set_down(cluster, id)
                            : rd_kafka_mock_broker_set_up(cluster, id);
    });
    return err.empty() ? "ok" : "error: " + err;
  }
  return "error: unknown command \"" + std::string(line) + "\"";
}

// Returns nullopt with `*error` set at the first bad argument. When an option is repeated the last
// value wins, except that --topic adds up.
std::optional<Options> parseArgs(int argc, char** argv, std::string* error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves `i` past the value, so the loop does not read it as an option. `arg` still names the
    // option for the error text.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        *error = "missing value for " + std::string(arg);
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    // Either way of failing, a missing value or a bad one, has already set `*error`, so callers
    // just return.
    auto number = [&](long min, long max) -> std::optional<long> {
      std::optional<std::string_view> v = value();
      if (!v) return std::nullopt;
      std::optional<long> n = parseNumber(*v, min, max);
      if (!n) *error = "bad value for " + std::string(arg) + ": \"" + std::string(*v) + "\"";
      return n;
    };
    if (arg == "--brokers") {
      std::optional<long> n = number(1, 64);
      if (!n) return std::nullopt;
      o.brokers = static_cast<int>(*n);
    } else if (arg == "--topic") {
      std::optional<std::string_view> v = value();
      if (!v) return std::nullopt;
      // The text is checked later by createTopic, so a bad partition count ends the program with
      // status 1 from run(), not 2 with the usage text.
      o.topics.emplace_back(*v);
    } else if (arg == "--forward") {
      std::optional<long> n = number(1, 65535);
      if (!n) return std::nullopt;
      o.forward = static_cast<uint16_t>(*n);
    } else if (arg == "--fail-produce") {
      std::optional<long> n = number(0, 1000000);
      if (!n) return std::nullopt;
      o.failProduce = static_cast<int>(*n);
    } else if (arg == "--rtt") {
      std::optional<long> n = number(0, 3600000);
      if (!n) return std::nullopt;
      o.rtt = static_cast<int>(*n);
    } else if (arg == "--ignore-stdin") {
      o.ignoreStdin = true;
    } else {
      *error = "unknown argument " + std::string(arg);
      return std::nullopt;
    }
  }
  return o;
}

// Sets everything up, prints the address, then serves commands until a stop signal or the end of
// input. Returns only when the setup fails; a normal end leaves through _Exit.
int run(const Options& opts) {
  // Blocked before librdkafka starts its threads, so that only the signalfd sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Turns the blocked signals into a readable descriptor, so one poll can wait for them and for
  // commands together.
  int sigfd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::fprintf(stderr, "devbroker: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  char errstr[512] = "";
  florim::KafkaConf conf(rd_kafka_conf_new());
  // This client only hosts the cluster; its notices (no bootstrap servers) are noise.
  if (rd_kafka_conf_set(conf.get(), "log_level", "4", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "devbroker: %s\n", errstr);
    return 1;
  }
  florim::KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) {
    std::fprintf(stderr, "devbroker: %s\n", errstr);
    return 1;
  }
  // A successful rd_kafka_new owns the configuration, so keeping it here would free it twice. On
  // failure it stays ours and is freed on return.
  conf.release();
  KafkaMockCluster cluster(rd_kafka_mock_cluster_new(rk.get(), opts.brokers));
  if (!cluster) {
    std::fprintf(stderr, "devbroker: cannot start the mock cluster\n");
    return 1;
  }
  // Topics, failures and delay are in place before the address is printed, so a client that waits
  // for that line meets the cluster as asked for.
  for (const std::string& spec : opts.topics) {
    if (std::string err = createTopic(cluster.get(), spec); !err.empty()) {
      std::fprintf(stderr, "devbroker: %s\n", err.c_str());
      return 1;
    }
  }
  if (opts.failProduce > 0) failProduce(cluster.get(), opts.failProduce);
  if (std::string err = setRtt(cluster.get(), opts.brokers, opts.rtt); !err.empty()) {
    std::fprintf(stderr, "devbroker: rtt: %s\n", err.c_str());
    return 1;
  }

  const std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster.get());
  std::unique_ptr<devtools::Forwarder> forwarder;
  if (opts.forward) {
    std::string err;
    forwarder =
        devtools::Forwarder::start(*opts.forward, bootstraps.substr(0, bootstraps.find(',')), &err);
    if (!forwarder) {
      std::fprintf(stderr, "devbroker: %s\n", err.c_str());
      return 1;
    }
  }
  // Must stay the first output, since readers take the first line as the address. Replies to
  // commands follow it.
  say(bootstraps);

  // Input read so far that has no newline yet; a command may arrive in several reads.
  std::string pending;
  bool stdinOpen = true;
  for (;;) {
    // poll skips a negative descriptor. Closed input would otherwise count as ready forever and
    // make the loop spin under --ignore-stdin.
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so a stop signal wins over commands that arrive at the same
    // time.
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error. An unfinished line left in `pending` is not run.
    if (n <= 0) {
      if (!opts.ignoreStdin) break;
      stdinOpen = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    // Runs each complete line and keeps the rest: "up\ndown\nrt" runs two commands and leaves
    // "rt". `line` points into `pending`, so the erase has to wait until the command is answered.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      // Accepts lines ending in CR LF. Blank lines are skipped without a reply, so someone
      // counting replies must not count them.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) say(command(cluster.get(), opts.brokers, line));
    }
  }
  // Tearing the mock cluster down can take a second (its thread notices the stop on
  // its next poll timeout); nothing of ours is left to flush, so leave at once.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  for (int i = 1; i < argc; ++i) {
    // Searched before any parsing, so help is shown even beside invalid arguments.
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
  }
  std::optional<Options> opts = parseArgs(argc, argv, &error);
  if (!opts) {
    std::fprintf(stderr, "devbroker: %s\n%.*s", error.c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  return run(*opts);
}
