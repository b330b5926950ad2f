// A whole scrape of a generated metrics page (100,000 lines unless told otherwise),
// from a page server until the broker has acknowledged every record, against kcat
// producing the same finished records from a file to the same broker, in the same run.
// Also the peak resident memory of the scraping process alone, running and fresh: the
// broker (devbroker) and the page server run in processes of their own.
//
// The scraping process runs like the program: it connects its producer once, then
// scrapes once per round, when the bench says so. Each round times that scrape (from
// Scrape until the broker has acknowledged every record) and then one kcat run (the
// whole process: start, connect, produce, acknowledged, exit). The first scrape comes a
// second after the producer is made and opens the HTTP connection; later ones reuse it,
// as every later tick does. A whole fresh process per scrape (start, connect, one
// scrape, exit) is timed too, and its CPU (user + system of the whole process, from
// wait4) against the kcat run that follows it.
//
// CPU per record: each warm scrape's user + system time of the whole scraping process
// (the cycle's thread, which also serves the delivery reports, and librdkafka's threads),
// against the user + system time of the kcat run that follows it, as the median of
// the rounds' ratios.
//   build/bin/bench_scrape [rounds [lines]] [--bootstrap HOST:PORT] [--exporter-page]
// A harness for profiling the scrape: the program itself, as an operator runs it, is
// measured by bench/program/run. With --exporter-page the page is that one's (families
// with HELP and TYPE lines) instead of the default generated page.
// With more than 100,000 lines the producer's local queue fills up during a scrape.
// With --bootstrap the same warm rounds also run against that broker (a real Kafka,
// plain text, with the topics bench_scrape and bench_kcat made beforehand), and the CPU
// per record against it is printed beside the figure against devbroker.
// Internal modes, started by the bench itself:
//   bench_scrape serve FILE                   page server, prints its port
//   bench_scrape scrape URL BOOTSTRAP TOPIC   scrapes once per byte on standard input,
//                                             prints each scrape's seconds, CPU seconds
//                                             and the process's peak resident KiB so far
//   bench_scrape once URL BOOTSTRAP TOPIC     one scrape in a fresh process
//   bench_scrape records FILE [LABEL]         the records of the page in FILE, one a line,
//                                             with LABEL as the target's label object
//   bench_scrape time OUT PROGRAM [ARGS...]   runs PROGRAM and writes its user + system
//                                             seconds, minor faults and peak resident KiB
//                                             to OUT (GNU time's figures, to the microsecond)
//   bench_scrape page SERIES                  an exporter's page of that many series, with
//                                             HELP and TYPE lines (bench/program/run's)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafka/delivery_watch.h"
#include "metrics_page.h"
#include "scraper/metrics_scraper.h"
#include "scraper/record_format.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultLines = 100000;
constexpr std::string_view kLabel = R"({"push_job":"tessel","host":"db1","cluster":"prod"})";
constexpr double kMaxRatio = 1.5;
constexpr double kAimRatio = 1.2;
constexpr double kMaxCpuRatio = 1.2;
constexpr double kAimCpuRatio = 0.8;       // of a running process
constexpr double kAimFreshCpuRatio = 1.1;  // of a fresh process

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds(const rusage& u) {
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// User + system seconds of every thread of this process so far.
double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

// The peak resident KiB of this process's own memory (VmHWM). Not ru_maxrss: a child
// started with posix_spawn shares the bench's memory until it execs, and the kernel
// carries that peak over into the child's ru_maxrss, so it would report the bench's.
long processPeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// What a finished child cost.
struct Ended {
  int status = 0;
  double cpu = 0;  // user + system seconds
};

// A child process with pipes to its standard input and output; stopped by its pid.
struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  static Child start(const std::vector<std::string>& argv, bool quietStderr = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (quietStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
      die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
  }

  // One line of its output, waiting at most `timeout`.
  std::string readLine(std::chrono::seconds timeout) {
    std::string line;
    const auto deadline = Clock::now() + timeout;
    char ch;
    while (Clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(out, &ch, 1) != 1) break;
      if (ch == '\n') return line;
      line += ch;
    }
    die("no line from child " + std::to_string(pid));
  }

  // Waits for the end; gives the exit status and the CPU time.
  Ended wait() {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
    pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), cpuSeconds(usage)};
  }

  void stop() {
    if (pid <= 0) return;
    ::close(in);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "bench_scrape: %s\n", what.c_str());
    std::exit(2);
  }
};

// Serves FILE, whatever the path, uncompressed and with keep-alive, until standard
// input closes. A plain socket server with sendfile: it costs the scraping process's
// two cores next to nothing, so the bench measures the scrape and not the server.
int serve(const char* file) {
  const int page = ::open(file, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (page < 0 || ::fstat(page, &st) != 0) Child::die(std::string("cannot open ") + file);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Child::die("cannot listen");
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
      "Content-Length: " +
      std::to_string(st.st_size) + "\r\n\r\n";
  const auto answer = [&](int c) {
    std::string request;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      request.erase(0, end + 4);
      if (::write(c, head.data(), head.size()) != static_cast<ssize_t>(head.size())) return;
      for (off_t at = 0; at < st.st_size;)
        if (::sendfile(c, page, &at, static_cast<std::size_t>(st.st_size - at)) <= 0) return;
    }
  };
  std::thread([&] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([&answer, c] {
        answer(c);
        ::close(c);
      }).detach();
    }
  }).detach();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Scrapes as the program does: one producer and its delivery watch for the whole
// process; each scrape is Scrape, then flush until the broker has acknowledged every
// record. With `once`, one scrape and no waiting for the bench.
int scrape(const std::string& url, const std::string& bootstrap, const std::string& topic,
           bool once) {
  florim::ErrorQueue quit(5);
  auto created =
      florim::Producer::create({{"bootstrap.servers", bootstrap}}, florim::watchDeliveries(quit));
  if (!created) Child::die(created.error().text);
  const std::shared_ptr<florim::Producer> producer = std::move(*created);
  const florim::scraper::ScrapeMetrics target("", url, topic, std::string(kLabel), "", "node");
  // With a stop token, as in the cycle: libcurl then calls its progress callback.
  const std::stop_source stop;
  florim::scraper::ScrapeSession session({}, stop.get_token());
  char go;
  while (once || ::read(0, &go, 1) == 1) {
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    const florim::Status s = target.Scrape(producer.get(), session);
    if (!s) Child::die(s.error().text);
    const double produced = secondsSince(start);
    while (producer->flush(5000) != 0)
      if (secondsSince(start) > 120) Child::die("records still outstanding after 120 s");
    if (std::optional<florim::Error> e = quit.tryPop()) Child::die("delivery failed: " + e->text);
    const double acked = secondsSince(start);
    std::printf("%.4f %.4f %.4f %ld\n", produced, acked, processCpuSeconds() - cpuStart,
                processPeakKiB());
    std::fflush(stdout);
    session.releaseAfterPass();
    // florim ends as its stop does, after the flush and without destroying the
    // producer: destroying it waits for librdkafka's client telemetry to end, a second
    // now and then, which no scrape pays.
    if (once) std::_Exit(0);
  }
  producer->close();
  return 0;
}

// The records a scrape of `page` makes, one a line, and how many.
std::string recordsOf(std::string_view page, long& count, std::string_view label = kLabel) {
  std::string open;
  florim::scraper::mergeLabels(open, label, "");
  const florim::scraper::MetricPage metrics{open, "1700000000"};
  florim::scraper::RecordBuffer buf;
  std::string records;
  count = 0;
  florim::scraper::forEachLine(page, [&](std::string_view line) {
    if (florim::scraper::buildMetricRecord(buf, line, metrics) ==
        florim::scraper::LineResult::record) {
      records.append(buf.view()).push_back('\n');
      ++count;
    }
    return true;
  });
  return records;
}

struct KcatRun {
  double seconds = 0;
  double cpu = 0;
};

KcatRun kcatRun(const std::string& bootstrap, const std::string& recordsFile) {
  const auto start = Clock::now();
  Child k = Child::start(
      {"/usr/bin/kcat", "-P", "-q", "-b", bootstrap, "-t", "bench_kcat", "-l", recordsFile}, true);
  const Ended end = k.wait();
  if (end.status != 0) Child::die("kcat failed");
  return {secondsSince(start), end.cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU per record of the scraping process and of kcat, and the median of the rounds'
// ratios, over `rounds` warm scrapes after a first one.
struct CpuFigures {
  double scrape = 0, kcat = 0, ratio = 0;
};

CpuFigures cpuRounds(const fs::path& bin, const std::string& url, const std::string& bootstrap,
                     const std::string& recordsFile, int rounds, std::size_t lines) {
  Child scraper = Child::start({bin, "scrape", url, bootstrap, "bench_scrape"}, true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> scrape, kcat, ratio;
  const double perRecord = 1e6 / static_cast<double>(lines);
  for (int r = 0; r <= rounds; ++r) {
    if (::write(scraper.in, "\n", 1) != 1) Child::die("the scraping process is gone");
    std::istringstream figures(scraper.readLine(std::chrono::seconds(180)));
    double produced = 0, acked = 0, cpu = 0;
    figures >> produced >> acked >> cpu;
    if (acked == 0) Child::die("the scrape against " + bootstrap + " failed");
    const KcatRun k = kcatRun(bootstrap, recordsFile);
    std::printf("%s round %d: scrape %.3f s, kcat %.3f s; CPU per record %.2f us, kcat %.2f us\n",
                bootstrap.c_str(), r, acked, k.seconds, cpu * perRecord, k.cpu * perRecord);
    if (r == 0) continue;
    scrape.push_back(cpu * perRecord);
    kcat.push_back(k.cpu * perRecord);
    ratio.push_back(cpu / k.cpu);
  }
  ::close(scraper.in);
  scraper.wait();
  return {median(scrape), median(kcat), median(ratio)};
}

int drive(int rounds, std::size_t lines, const std::string& realBootstrap, bool exporterPage) {
  const fs::path bin = fs::read_symlink("/proc/self/exe");
  const fs::path devbroker = bin.parent_path() / "devbroker";
  const fs::path dir = fs::temp_directory_path() / ("bench_scrape." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pageFile = dir / "page.txt";
  const std::string recordsFile = dir / "records.txt";

  // The page, and the records a scrape of it makes, for kcat.
  const std::string page =
      exporterPage ? florim::bench::exporterPage(lines) : florim::bench::metricsPage(lines);
  std::ofstream(pageFile, std::ios::binary) << page;
  {
    long count = 0;
    std::ofstream(recordsFile, std::ios::binary) << recordsOf(page, count);
    if (count != static_cast<long>(lines)) Child::die("the page does not make one record per line");
  }

  // Eight partitions each: the mock broker keeps only 5 MB of a partition.
  Child broker =
      Child::start({devbroker, "--topic", "bench_scrape:8", "--topic", "bench_kcat:8"}, true);
  const std::string bootstrap = broker.readLine(std::chrono::seconds(30));
  Child server = Child::start({bin, "serve", pageFile});
  const std::string url =
      "http://127.0.0.1:" + server.readLine(std::chrono::seconds(30)) + "/metrics";

  std::vector<double> warm, kcat, fresh;
  std::vector<double> cpuWarm, cpuKcat, cpuRatio;  // per record, per warm round
  double cold = 0;
  long peakKiB = 0;  // of the running scraping process
  Child scraper = Child::start({bin, "scrape", url, bootstrap, "bench_scrape"}, true);
  // The program's first tick comes 5 s after its producer is made, connected by then.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int r = 0; r <= rounds; ++r) {
    if (::write(scraper.in, "\n", 1) != 1) Child::die("the scraping process is gone");
    std::istringstream figures(scraper.readLine(std::chrono::seconds(180)));
    double produced = 0, acked = 0, cpu = 0;
    long peak = 0;
    figures >> produced >> acked >> cpu >> peak;
    if (acked == 0) Child::die("the scrape failed");
    peakKiB = std::max(peakKiB, peak);
    (r == 0 ? cold : warm.emplace_back()) = acked;
    const KcatRun k = kcatRun(bootstrap, recordsFile);
    kcat.push_back(k.seconds);
    const double perRecord = 1e6 / static_cast<double>(lines);
    if (r > 0) {
      cpuWarm.push_back(cpu * perRecord);
      cpuKcat.push_back(k.cpu * perRecord);
      cpuRatio.push_back(cpu / k.cpu);
    }
    std::printf(
        "round %d: scrape %.3f s (Scrape returned after %.3f s)%s, kcat %.3f s; "
        "CPU per record %.2f us, kcat %.2f us\n",
        r, acked, produced, r == 0 ? " on a new connection" : "", k.seconds, cpu * perRecord,
        k.cpu * perRecord);
  }
  ::close(scraper.in);
  scraper.wait();
  std::vector<double> cpuFresh, cpuFreshKcat, cpuFreshRatio;  // per record, per round
  std::vector<double> peakFresh;                              // MiB, per round
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    Child once = Child::start({bin, "once", url, bootstrap, "bench_scrape"}, true);
    std::istringstream figures(once.readLine(std::chrono::seconds(180)));
    double produced = 0, acked = 0, cpu = 0;
    long peak = 0;
    figures >> produced >> acked >> cpu >> peak;
    peakFresh.push_back(static_cast<double>(peak) / 1024);
    const Ended ended = once.wait();
    if (ended.status != 0) Child::die("the scrape failed");
    fresh.push_back(secondsSince(start));
    const KcatRun k = kcatRun(bootstrap, recordsFile);
    kcat.push_back(k.seconds);
    const double perRecord = 1e6 / static_cast<double>(lines);
    cpuFresh.push_back(ended.cpu * perRecord);
    cpuFreshKcat.push_back(k.cpu * perRecord);
    cpuFreshRatio.push_back(ended.cpu / k.cpu);
    std::printf("fresh process %d: %.3f s, kcat %.3f s; CPU per record %.2f us, kcat %.2f us\n",
                r + 1, fresh.back(), kcat.back(), cpuFresh.back(), cpuFreshKcat.back());
  }
  std::optional<CpuFigures> real;
  if (!realBootstrap.empty())
    real = cpuRounds(bin, url, realBootstrap, recordsFile, rounds, lines);
  server.stop();
  broker.stop();
  fs::remove_all(dir);

  const double w = median(warm), k = median(kcat), f = median(fresh);
  const double cpuRatioMedian = median(cpuRatio);
  const double pageMiB = static_cast<double>(page.size()) / (1 << 20);
  const double limitMiB = 4 * pageMiB + 64;
  const double peakMiB = static_cast<double>(peakKiB) / 1024;
  std::printf(
      "page: %zu lines, %.2f MiB\n"
      "kcat -P of the same records, whole process (median of %zu): %.3f s\n"
      "scrape in the running process, Scrape to last ack (median of %d): %.3f s; ratio %.2f\n"
      "first scrape, new HTTP connection: %.3f s; ratio %.2f\n"
      "fresh process, start to exit (median of %d): %.3f s; ratio %.2f\n"
      "ratio limit %.1f, aim %.1f\n"
      "CPU per record, user + system (median of %d): scraping process %.2f us, kcat %.2f us; "
      "ratio %.2f (median of the rounds' ratios; limit %.1f, aim %.1f)\n"
      "CPU per record of a fresh process, start to exit (median of %d): %.2f us, kcat %.2f us; "
      "ratio %.2f (median of the rounds' ratios; aim %.1f)\n"
      "peak resident memory of the scraping process: %.1f MiB (limit 4 x page + 64 = %.1f MiB); "
      "of a fresh process (median): %.1f MiB\n",
      lines, pageMiB, kcat.size(), k, rounds, w, w / k, cold, cold / k, rounds, f, f / k, kMaxRatio,
      kAimRatio, rounds, median(cpuWarm), median(cpuKcat), cpuRatioMedian, kMaxCpuRatio,
      kAimCpuRatio, rounds, median(cpuFresh), median(cpuFreshKcat), median(cpuFreshRatio),
      kAimFreshCpuRatio, peakMiB, limitMiB, median(peakFresh));
  if (real)
    std::printf(
        "CPU per record, user + system (median of %d)  scraping process  kcat      ratio\n"
        "  %-42s %9.2f us     %6.2f us  %5.2f\n"
        "  %-42s %9.2f us     %6.2f us  %5.2f\n",
        rounds, "devbroker", median(cpuWarm), median(cpuKcat), cpuRatioMedian,
        ("Kafka at " + realBootstrap).c_str(), real->scrape, real->kcat, real->ratio);
  return w / k <= kMaxRatio && cpuRatioMedian <= kMaxCpuRatio && peakMiB < limitMiB ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return serve(args[1].c_str());
  if ((args.size() == 2 || args.size() == 3) && args[0] == "records") {
    std::ifstream in(args[1], std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long count = 0;
    std::fputs(recordsOf(page, count, args.size() == 3 ? args[2] : kLabel).c_str(), stdout);
    return in ? 0 : 2;
  }
  if (args.size() >= 3 && args[0] == "time") {
    Child c = Child::start(std::vector<std::string>(args.begin() + 2, args.end()));
    ::close(c.in);
    // Its standard output goes on to ours.
    char buf[4096];
    for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;)
      if (::write(1, buf, static_cast<std::size_t>(n)) != n) break;
    int status = 0;
    rusage u{};
    if (::wait4(c.pid, &status, 0, &u) != c.pid) Child::die("wait4");
    std::ofstream(args[1]) << std::fixed << std::setprecision(6) << cpuSeconds(u) << ' '
                           << u.ru_minflt << ' ' << u.ru_maxrss << '\n';
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (args.size() == 2 && args[0] == "page") {
    const std::string page = florim::bench::exporterPage(std::stoul(args[1]));
    return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 2;
  }
  if (args.size() == 4 && (args[0] == "scrape" || args[0] == "once"))
    return scrape(args[1], args[2], args[3], args[0] == "once");
  std::string realBootstrap;
  if (const auto at = std::find(args.begin(), args.end(), "--bootstrap"); at != args.end()) {
    if (at + 1 == args.end()) Child::die("--bootstrap needs HOST:PORT");
    realBootstrap = *(at + 1);
    args.erase(at, at + 2);
  }
  bool exporterPage = false;
  if (const auto at = std::find(args.begin(), args.end(), "--exporter-page"); at != args.end()) {
    exporterPage = true;
    args.erase(at);
  }
  const int rounds = args.empty() ? 5 : std::stoi(args[0]);
  const std::size_t lines = args.size() < 2 ? kDefaultLines : std::stoul(args[1]);
  return drive(std::max(1, rounds), std::max<std::size_t>(1, lines), realBootstrap, exporterPage);
}
