// florim stopping and going on, end to end: the built program against a mock Kafka
// cluster in its own process, exporter stand-ins and a test-made exporter that hangs.
// A stop is prompt in every state: while a fetch waits on a silent or trickling
// exporter or on a connect, and before the cycle has begun; start-up refuses a secret
// file that would hang it; a log reader that goes away does not end the pushing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kafka_testing.h"
#include "log_capture.h"
#include "peers.h"
#include "ports.h"
#include "running_florim.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ChildProcess;
using test::Fd;
using test::LogLine;
using test::parseLogLines;

// A temporary directory, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/florim-stop-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A FIFO named `name` in it, which nobody writes.
  std::string fifo(const std::string& name) const {
    const std::string path = path_ + "/" + name;
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    return path;
  }

 private:
  std::string path_;
};

// How long after a stop signal florim must have ended: libcurl looks at the stop
// about once a second, and nothing is left to flush.
constexpr auto kPromptStop = 2s;

using test::Peer;
using test::startDevbroker;
using test::startStandin;

// A listening socket on a free loopback port; -1 on failure.
Fd listenOnLoopback(int backlog, uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Fd();
  port = ntohs(addr.sin_port);
  return fd;
}

// An exporter that holds florim's fetch: it reads the request and never answers
// (silent), answers one line every 5 s (trickle), or never lets a connection in, its
// backlog full, so that the connect waits on unanswered SYNs (full).
class SlowExporter {
 public:
  enum class Mode { silent, trickle, full };

  explicit SlowExporter(Mode mode) : mode_(mode) {
    listen_ = listenOnLoopback(0, port_);
    if (listen_.get() < 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    if (mode_ == Mode::full) {
      // One connection fills a backlog of 0; the kernel drops the SYNs after it.
      for (int i = 0; i < 2; ++i) {
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(std::move(c));
      }
      return;
    }
    server_ = std::thread([this] { serve(); });
  }
  ~SlowExporter() {
    done_ = true;
    if (server_.joinable()) server_.join();
  }
  SlowExporter(const SlowExporter&) = delete;
  SlowExporter& operator=(const SlowExporter&) = delete;

  std::string port() const { return std::to_string(port_); }

  // The fetch is under way and held: the request was read (and, when trickling, the
  // first line sent). A full backlog gives no sign: the connect's wait is certain.
  bool held(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (mode_ != Mode::full && !held_) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  struct Client {
    Fd fd;
    std::string request;
    Clock::time_point nextLine;  // when trickling, once answered; else never
  };

  static bool sendAll(int fd, std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  void serve() {
    std::vector<Client> clients;
    while (!done_) {
      std::vector<pollfd> fds{{listen_.get(), POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN)
        clients.push_back({Fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC)), {},
                           Clock::time_point::max()});
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = clients[i - 1];
        char buf[4096];
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          c.fd.reset();  // florim went away
          continue;
        }
        c.request.append(buf, static_cast<std::size_t>(n));
        if (c.request.find("\r\n\r\n") == std::string::npos) continue;
        if (mode_ == Mode::trickle && c.nextLine == Clock::time_point::max()) {
          sendAll(c.fd.get(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
          c.nextLine = Clock::now();
        }
        held_ = mode_ == Mode::silent;
      }
      for (Client& c : clients) {
        if (c.fd.get() < 0 || Clock::now() < c.nextLine) continue;
        sendAll(c.fd.get(), "trickle_lines_total 1\n");
        c.nextLine = Clock::now() + 5s;
        held_ = true;
      }
      std::erase_if(clients, [](const Client& c) { return c.fd.get() < 0; });
    }
  }

  Mode mode_;
  uint16_t port_ = 0;
  Fd listen_;
  std::vector<Fd> fillers_;
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::thread server_;
};

// florim at debug level with its log lines on standard output, an hour between passes.
test::RunningFlorim runFlorim(std::vector<std::string> args) {
  args.insert(args.begin(), {"--org=e2e", "--monitor.hosts=127.0.0.1", "--scrape.period=3600"});
  return test::RunningFlorim("debug", args);
}

// The stop of a process with nothing outstanding: its one line, last, and no error.
void expectQuietStop(const std::vector<LogLine>& lines, const std::string& signal) {
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().msg, "received " + signal + ": stopping, 0 records outstanding");
  EXPECT_EQ(lines.back().level, "info");
  for (const LogLine& l : lines)
    EXPECT_TRUE(l.level != "error" && l.level != "fatal") << l.level << ": " << l.msg;
}

TEST(StopEndToEnd, StopCutsATransferShort) {
  struct Case {
    int line;
    SlowExporter::Mode mode;
    int signal;
  } cases[] = {
      {__LINE__, SlowExporter::Mode::silent, SIGTERM},   // accepted, never answered
      {__LINE__, SlowExporter::Mode::trickle, SIGTERM},  // a line every 5 s
      {__LINE__, SlowExporter::Mode::full, SIGINT},      // the connect gets no answer
  };
  Peer broker = startDevbroker();
  ASSERT_FALSE(broker.address.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SlowExporter exporter(c.mode);
    test::RunningFlorim florim =
        runFlorim({"--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
                   "--scrape.mode=cluster", "--tessel.ma.ports=",
                   "--extra.exporter.ports=" + exporter.port()});
    ASSERT_TRUE(florim.started());
    ASSERT_TRUE(florim.waitFor("scraping 1 endpoints", 15s));
    ASSERT_TRUE(exporter.held(5s));
    std::this_thread::sleep_for(1500ms);  // well into the wait, whatever libcurl polls on

    const auto signalled = Clock::now();
    florim.signal(c.signal);
    EXPECT_EQ(florim.end(10s), 0);
    EXPECT_LT(Clock::now() - signalled, kPromptStop);
    expectQuietStop(florim.lines(), c.signal == SIGTERM ? "SIGTERM" : "SIGINT");
  }
}

// The cycle's producer reads its CA file when it is made: a FIFO there holds the
// process in open(2) before the cycle has armed its handlers.
TEST(StopEndToEnd, StopBeforeTheCycleEndsAtOnce) {
  const TempDir dir;
  const std::string fifo = dir.fifo("ca.pem");
  const test::ClosedPort closed;
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    test::RunningFlorim florim = runFlorim({"--kafka.bootstrap=127.0.0.1:" + closed.text(),
                                            "--kafka.protocol=ssl", "--kafka.ssl-ca=" + fifo});
    ASSERT_TRUE(florim.started());
    ASSERT_TRUE(florim.waitFor("Configured the following scrapers", 10s));
    // Held in the open of the FIFO: its writer never comes.
    const std::string wchan = "/proc/" + std::to_string(florim.pid()) + "/wchan";
    std::string where;
    for (const auto deadline = Clock::now() + 5s; where != "wait_for_partner";) {
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
      std::getline(std::ifstream(wchan), where);
    }
    if (where != "wait_for_partner") std::this_thread::sleep_for(1s);  // no wchan here

    const auto signalled = Clock::now();
    florim.signal(sig);
    EXPECT_EQ(florim.end(10s), 0);
    EXPECT_LT(Clock::now() - signalled, kPromptStop);
    expectQuietStop(florim.lines(), name);
    for (const LogLine& l : florim.lines()) EXPECT_FALSE(l.msg.starts_with("pushing to ")) << l.msg;
  }
}

// A secret file that is not a regular file is refused before anything is logged, and
// a FIFO nobody writes does not hold start-up.
TEST(StopEndToEnd, SecretFileThatIsNoRegularFileIsRefused) {
  const TempDir dir;
  const std::string fifo = dir.fifo("secret");
  for (const std::string flag : {"--org-secret-file=", "--kafka.password-file="}) {
    SCOPED_TRACE(flag);
    const auto start = Clock::now();
    test::RunResult r = test::run({FLORIM_BIN, "--org=e2e", flag + fifo}, {}, 10s);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "florim: error: open " + fifo + ": not a regular file, try --help\n");
  }
}

// Reaps `pid` if it ends within `limit`: its exit status, or 128 + signal.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The scrape times (the last field) of the records.
std::set<std::string> scrapeTimes(const std::vector<test::Consumed>& records) {
  std::set<std::string> times;
  for (const test::Consumed& r : records) times.insert(r.value.substr(r.value.rfind('\t') + 1));
  return times;
}

TEST(StopEndToEnd, PushingGoesOnWhenTheLogReaderIsGone) {
  // The topic is made up front: the test reads it before the first pass.
  Peer broker = startDevbroker({"--topic", "e2e_metrics:4"});
  ASSERT_FALSE(broker.address.empty());
  Peer exporter = startStandin({"--metrics-file", "/dev/null", "--metrics-lines", "20"});
  ASSERT_FALSE(exporter.address.empty());
  test::Spawned florim = test::spawn(
      {FLORIM_BIN, "--org=e2e", "--log.format=logger:stderr?json=true", "--monitor.hosts=127.0.0.1",
       "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext", "--scrape.mode=cluster",
       "--tessel.ma.ports=", "--extra.exporter.ports=" + exporter.port(), "--scrape.period=1"},
      false, test::Stderr::pipe);
  ASSERT_GT(florim.pid, 0) << florim.error;
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) test::reap(pid);
    }
  } reaper{florim.pid};

  // The start-up lines, then the reader goes; every line after them meets EPIPE,
  // the first pass's "read … lines" before any of its records.
  std::string err;
  for (const auto deadline = Clock::now() + 10s;
       err.find("Configured the following scrapers") == std::string::npos;) {
    ASSERT_LT(Clock::now(), deadline) << err;
    pollfd p{florim.err.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ASSERT_EQ(test::readInto(florim.err.get(), err), test::ReadResult::data);
    }
  }
  florim.err.reset();

  // Two passes reach the broker, each past failed log lines.
  std::vector<test::Consumed> records;
  for (const auto deadline = Clock::now() + 20s; scrapeTimes(records).size() < 2;) {
    ASSERT_LT(Clock::now(), deadline) << "florim pushed " << records.size() << " records";
    if (const std::optional<int> ended = waitExit(florim.pid, 500ms)) {
      reaper.pid = -1;
      FAIL() << "florim ended with status " << *ended;
    }
    records = test::consumeAll(broker.address, "e2e_metrics");
  }
  ::kill(florim.pid, SIGTERM);
  const std::optional<int> status = waitExit(florim.pid, 10s);
  if (status) reaper.pid = -1;
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace florim
