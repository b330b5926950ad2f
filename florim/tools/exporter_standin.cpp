// exporter_standin: a stand-in for a Tessel node's exporter, for the demo, end-to-end
// tests and benchmarks. It serves a metrics page at /cluster-metrics and /metrics and a
// samples page at /samples on 127.0.0.1, with the cluster headers of a Tessel
// exporter, and prints the address it listens on as its first line on standard output.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Builds the page bodies once at startup, from built-in text or files plus generated series, then
// serves them unchanged until told to stop. The main thread parses the options, blocks the stop
// signals, binds the port, starts a watcher thread and announces the address before it enters the
// server loop. The watcher waits on a signal descriptor, a wake descriptor and, unless told
// otherwise, standard input, and then stops the server. Bodies, options and descriptors live in
// main and are shared by reference, so the watcher is joined before they go.
constexpr std::string_view kUsage =
    "usage: exporter_standin [--port N] [--metrics-file PATH] [--samples-file PATH]\n"
    "                        [--metrics-lines N] [--cluster-id ID] [--cluster-name NAME]\n"
    "                        [--role-port ROLE:PORT] [--ignore-stdin]\n"
    "Serves a Tessel exporter's pages on 127.0.0.1 and prints \"listening on 127.0.0.1:PORT\".\n"
    "  --port N               port to listen on (default 9104; 0 picks a free one)\n"
    "  --metrics-file PATH    body of /cluster-metrics and /metrics (default: a small page)\n"
    "  --samples-file PATH    body of /samples (default: a few sample lines)\n"
    "  --metrics-lines N      append N generated series to the metrics page\n"
    "  --cluster-id ID        X-Tessel-Cluster-Id header (default 7f3a)\n"
    "  --cluster-name NAME    X-Tessel-Cluster-name header (default demo)\n"
    "  --role-port ROLE:PORT  X-Tessel-Role-Port header (default MA:3306)\n"
    "  --ignore-stdin         keep running when standard input closes\n"
    "Ends on SIGINT or SIGTERM, or when standard input closes.\n";

constexpr std::string_view kMetricsPage =
    "# HELP tessel_up Whether the node answers queries.\n"
    "# TYPE tessel_up gauge\n"
    "tessel_up 1\n"
    "# HELP tessel_queries_total Queries run, by kind.\n"
    "# TYPE tessel_queries_total counter\n"
    "tessel_queries_total{kind=\"select\",node=\"ma\"} 1027\n"
    "tessel_queries_total{kind=\"insert\",node=\"ma\"} 311\n"
    "# HELP tessel_memory_bytes Memory in use.\n"
    "# TYPE tessel_memory_bytes gauge\n"
    "tessel_memory_bytes 73400320\n"
    "tessel_leaves_online{pool=\"default\"} 4 1700000000000\n";

constexpr std::string_view kSamplesPage =
    "select count(*) from orders where status = ?\t12\t0.004\n"
    "insert into events values (?, ?, ?)\t4810\t0.0009\n"
    "update accounts set balance = balance - ? where id = ?\t95\t0.012\n";

struct Options {
  int port = 9104;
  std::optional<std::string> metricsFile, samplesFile;
  long metricsLines = 0;
  std::string clusterId = "7f3a";
  std::string clusterName = "demo";
  std::string rolePort = "MA:3306";
  bool ignoreStdin = false;
};

// The whole text must be a number within min and max, both included. With bounds 0 and 65535, "80"
// gives 80, while "", "80x", "+80" and "65536" give nullopt.
std::optional<long> parseNumber(std::string_view text, long min, long max) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

// Parses the arguments; on a bad one returns its complaint.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // This option stands alone, so it is handled before the check that a value follows.
    if (arg == "--ignore-stdin") {
      o.ignoreStdin = true;
      continue;
    }
    if (i + 1 >= argc) return "missing value for " + std::string(arg);
    // Advancing i here consumes the value, so a value that looks like an option is still taken as
    // a value. When an option is repeated, the last one wins.
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      auto n = parseNumber(value, 0, 65535);
      if (!n) return "bad port " + std::string(value);
      o.port = static_cast<int>(*n);
    } else if (arg == "--metrics-lines") {
      auto n = parseNumber(value, 0, 100'000'000);
      if (!n) return "bad line count " + std::string(value);
      o.metricsLines = *n;
    } else if (arg == "--metrics-file") {
      o.metricsFile = value;
    } else if (arg == "--samples-file") {
      o.samplesFile = value;
    } else if (arg == "--cluster-id") {
      o.clusterId = value;
    } else if (arg == "--cluster-name") {
      o.clusterName = value;
    } else if (arg == "--role-port") {
      o.rolePort = value;
    } else {
      return "unknown option " + std::string(arg);
    }
  }
  return std::nullopt;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, which
// callers can tell from nullopt, the result when the file cannot be opened.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string generatedSeries(long count) {
  std::string out;
  // 48 bytes is a rough size for one line: index 150 takes 49. Longer lines just make the string
  // grow again.
  out.reserve(static_cast<std::size_t>(count) * 48);
  for (long i = 0; i < count; ++i) {
    out += "tessel_standin_series{shard=\"";
    // Shards repeat after 64 and values stay below 1000, so the output is the same on every run.
    // Index 150 gets shard 22 (150 - 2 * 64) and value 50 (1050 % 1000).
    out += std::to_string(i % 64);
    out += "\",index=\"";
    out += std::to_string(i);
    out += "\"} ";
    out += std::to_string(i * 7 % 1000);
    out += '\n';
  }
  return out;
}

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is buffered when it goes to a pipe, so without the flush a parent process
  // waiting for the address would not see it.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Help is recognised only as the sole argument; next to other arguments it goes through parse
  // like any other word.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (auto complaint = parse(argc, argv, o)) {
    std::fprintf(stderr, "exporter_standin: %s\n%.*s", complaint->c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }

  std::string metrics(kMetricsPage), samples(kSamplesPage);
  if (o.metricsFile) {
    auto body = readFile(*o.metricsFile);
    if (!body) {
      std::fprintf(stderr, "exporter_standin: cannot read %s\n", o.metricsFile->c_str());
      return 1;
    }
    metrics = std::move(*body);
  }
  if (o.samplesFile) {
    auto body = readFile(*o.samplesFile);
    if (!body) {
      std::fprintf(stderr, "exporter_standin: cannot read %s\n", o.samplesFile->c_str());
      return 1;
    }
    samples = std::move(*body);
  }
  // The generated series follow the page whether it came from a file or is the built-in one; a
  // count of 0 adds nothing.
  metrics += generatedSeries(o.metricsLines);

  // Signals are taken through a descriptor by the watcher thread, so they must be
  // blocked before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  // The counter starts at 0, so this descriptor becomes readable only once main writes to it after
  // the server loop has ended.
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || wakeFd < 0) {
    std::perror("exporter_standin");
    return 1;
  }

  httplib::Server server;
  // The handler keeps references to the options and the body instead of copying a page that may be
  // large. The argument must therefore be a variable that outlives the server, as metrics does; a
  // temporary would leave the handler with a dangling reference.
  const auto page = [&](const std::string& body) {
    return [&o, &body](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Tessel-Cluster-Id", o.clusterId);
      res.set_header("X-Tessel-Cluster-name", o.clusterName);
      res.set_header("X-Tessel-Role-Port", o.rolePort);
      res.set_content(body, "text/plain; version=0.0.4; charset=utf-8");
    };
  };
  server.Get("/cluster-metrics", page(metrics));
  server.Get("/metrics", page(metrics));
  server.Get("/samples", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(samples, "text/plain; charset=utf-8");
  });

  // Both ways of binding are reduced to one number: the port in use, or a value that is not
  // positive on failure. With --port 0 the server reports the port it was given.
  const int port = o.port == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", o.port) ? o.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "exporter_standin: cannot listen on 127.0.0.1:%d\n", o.port);
    return 1;
  }

  // This thread has to start before listen_after_bind, which keeps the main thread busy until the
  // server stops.
  std::thread watcher([&] {
    pollfd fds[3] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {0, POLLIN, 0}};
    // Standard input is the last entry, so a count of 2 leaves it out of the poll and its revents
    // stays 0.
    const nfds_t count = o.ignoreStdin ? 2 : 3;
    for (;;) {
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents || fds[1].revents) break;
      if (fds[2].revents) {
        char buf[256];
        // Input is read and thrown away; left unread, it would make poll return at once again and
        // again. End of input or a read error ends the wait.
        if (::read(0, buf, sizeof buf) <= 0) break;
      }
    }
    // A stop that comes before the server runs is lost, so repeat it until main
    // says that listening has ended.
    pollfd done{wakeFd, POLLIN, 0};
    // The loop calls stop, then waits up to 50 ms for wakeFd, and repeats while that times out.
    // Nobody reads wakeFd, so once written it stays readable. If the server loop ends by itself,
    // that same write ends the first wait, and one pass through here finishes the thread.
    do server.stop();
    while (::poll(&done, 1, 50) == 0);
  });

  // The port is already bound here, so the printed number is the real one even when a free port
  // was asked for.
  say("listening on 127.0.0.1:" + std::to_string(port));
  const bool ok = server.listen_after_bind();
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
  // The write to wakeFd has to come before the join, or the watcher would go on waiting and the
  // join would not return.
  watcher.join();
  return ok ? 0 : 1;
}
