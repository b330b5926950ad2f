// The built florim against Apache Kafka: the exporter stand-in, a running florim read
// line by line, and the records that the stand-in's test pages become.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "kafka_cluster.h"
#include "log_capture.h"
#include "record_fixture.h"

namespace florim::test {

using namespace std::chrono_literals;

const std::string kTestdata = FLORIM_TESTDATA;

// The arguments of Kafka's ACL tool that grant `user` the operations on the topics, the
// way docs/operations.md tells operators to: run them with k.tool(k.aclCommand(), ...).
inline std::vector<std::string> grant(const KafkaCluster& k, const std::string& user,
                                      const std::vector<std::string>& operations,
                                      const std::vector<std::string>& topics) {
  std::vector<std::string> args = {"--bootstrap-server", k.secureBootstrap(), "--command-config",
                                   k.adminConfig(), "--add", "--allow-principal",
                                   "User:" + user};
  for (const std::string& o : operations) args.insert(args.end(), {"--operation", o});
  for (const std::string& t : topics) args.insert(args.end(), {"--topic", t});
  return args;
}

// The exporter stand-in on a free port.
struct Standin {
  std::unique_ptr<ChildProcess> process;
  std::string port;
};

inline Standin startStandin(std::vector<std::string> args) {
  args.insert(args.begin(), {STANDIN_BIN, "--port", "0"});
  Standin s{ChildProcess::start(args), ""};
  if (!s.process) return s;
  const std::string line = s.process->readLine(10s).value_or("");
  if (line.starts_with("listening on 127.0.0.1:")) s.port = line.substr(23);
  return s;
}

// A florim process whose log lines (JSON, on standard output) and "Delivery failed"
// lines are read as they come.
class Florim {
 public:
  explicit Florim(std::vector<std::string> args, const std::string& binary = FLORIM_BIN) {
    args.insert(args.begin(), {binary, "--log.format=logger:stdout?json=true"});
    process_ = ChildProcess::start(args, ChildProcess::Stderr::discard);
    started_ = std::chrono::steady_clock::now();
  }
  bool started() const { return process_ != nullptr; }

  // Reads lines until a log line whose message starts with `prefix` (at `level`, when
  // given); that line, or nullopt when the output ends or the time is up first.
  std::optional<LogLine> waitFor(const std::string& prefix, std::chrono::milliseconds limit,
                                 const std::string& level = "") {
    return waitUntil(
        [&](const LogLine& l) {
          return l.msg.starts_with(prefix) && (level.empty() || l.level == level);
        },
        limit);
  }

  std::optional<LogLine> waitUntil(const std::function<bool(const LogLine&)>& want,
                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = process_->readLine(left);
      if (!line) return std::nullopt;
      if (!line->starts_with("{")) {
        plain_.push_back(*line);
        continue;
      }
      for (const LogLine& l : parseLogLines(*line)) {
        lines_.push_back(l);
        times_.push_back(std::chrono::steady_clock::now());
        if (want(l)) return l;
      }
    }
  }

  void signal(int sig) { process_->signal(sig); }

  // Reads to the end of the output; the exit status, or nullopt after the limit.
  std::optional<int> end(std::chrono::milliseconds limit) {
    (void)waitFor("\x01 no such line", limit);
    return process_->wait(1s);
  }

  const std::vector<LogLine>& lines() const { return lines_; }
  // When each of lines() was read.
  const std::vector<std::chrono::steady_clock::time_point>& times() const { return times_; }
  // Standard output that is not a log line: the "Delivery failed" lines.
  const std::vector<std::string>& plain() const { return plain_; }
  std::chrono::steady_clock::time_point startedAt() const { return started_; }

  // Every line but the delivery reports, for a failure message.
  std::string dump() const {
    std::string out;
    std::size_t reports = 0;
    for (const LogLine& l : lines_) {
      if (l.msg.starts_with("event report ")) {
        ++reports;
        continue;
      }
      out += l.level + ": " + l.msg + "\n";
    }
    for (const std::string& p : plain_) out += "stdout: " + p + "\n";
    return out + "(and " + std::to_string(reports) + " \"event report\" lines)\n";
  }

  // Sends SIGTERM and reads to the end; the exit status, or nullopt after the limit.
  // Says how long the stop took and how many delivery reports were logged meanwhile:
  // at the debug level a long backlog of them can hold the stop.
  std::optional<int> stop(std::chrono::milliseconds limit) {
    const std::size_t before = lines_.size();
    const auto signalled = std::chrono::steady_clock::now();
    signal(SIGTERM);
    const std::optional<int> status = end(limit);
    const std::size_t reports =
        std::count_if(lines_.begin() + static_cast<std::ptrdiff_t>(before), lines_.end(),
                      [](const LogLine& l) { return l.msg.starts_with("event report "); });
    std::printf("florim stopped %.1f s after SIGTERM, %zu delivery reports logged meanwhile\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(),
                reports);
    return status;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<LogLine> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> plain_;
  std::chrono::steady_clock::time_point started_;
};

// The number in `msg` right after `before`, or -1.
// Stops a florim that delivered everything with SIGTERM: status 0, no error or fatal
// line and nothing outside the log. Returns when it ended, for masking record times.
inline std::time_t stopCleanly(Florim& florim) {
  florim.signal(SIGTERM);
  EXPECT_EQ(florim.end(20s), 0) << florim.dump();
  const std::time_t end = std::time(nullptr);
  for (const LogLine& l : florim.lines()) {
    EXPECT_NE(l.level, "error") << l.msg;
    EXPECT_NE(l.level, "fatal") << l.msg;
  }
  EXPECT_THAT(florim.plain(), ::testing::IsEmpty());
  return end;
}

inline long numberAfter(const std::string& msg, const std::string& before) {
  const std::size_t at = msg.find(before);
  if (at == std::string::npos) return -1;
  return std::atol(msg.c_str() + at + before.size());
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// `times` copies of each record, sorted.
inline std::vector<std::string> repeated(const std::vector<std::string>& records, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), records.begin(), records.end());
  return sorted(out);
}

// The stand-in serving the test pages cycle_metrics.prom and cycle_samples.txt.
inline Standin startPageStandin() {
  return startStandin({"--metrics-file", kTestdata + "/cycle_metrics.prom", "--samples-file",
                       kTestdata + "/cycle_samples.txt", "--cluster-id", "7f3a",
                       "--cluster-name", "main"});
}

// What one cluster-mode pass over those pages from 127.0.0.1 makes of them, scrape
// times masked: the metric records, and the sample records.
inline std::vector<std::string> pageMetricRecords(const std::string& cluster) {
  const std::string tessel =
      R"({"push_job":"tessel","scrape":"127.0.0.1","cluster":")" + cluster +
      R"(","cluster-id":"7f3a","cluster-name":"main")";
  return {"tessel_up\t" + tessel + "}\t1\t<T>",
          "tessel_queries_total\t" + tessel + R"(,"kind":"select","node":"ma"})" + "\t1027\t<T>",
          "tessel_leaves_online\t" + tessel + "}\t4\t1700000000000\t<T>"};
}

inline std::vector<std::string> pageSampleRecords(const std::string& cluster) {
  // The fixture's non-empty lines, byte for byte: a TAB inside, a leading "#", a
  // backslash and a carriage return all go through unchanged.
  const std::string label =
      R"({"push_job":"samples","scrape":"127.0.0.1","cluster":")" + cluster + R"("})";
  return {"select count(*) from orders where status = ?\t12\t0.004\t<T>\t" + label,
          "# a line that starts with a hash is a sample too\t<T>\t" + label,
          "insert into t values (\"a\\\\b\")\t<T>\t" + label,
          "update x set y = 1\r\t<T>\t" + label};
}

// Records read back, their scrape times masked.
inline std::vector<std::string> masked(const std::vector<std::string>& records, int timeField,
                                       std::time_t from, std::time_t to) {
  std::vector<std::string> out;
  for (const std::string& r : records) out.push_back(maskTime(r, timeField, from, to, "<T>"));
  return sorted(out);
}

// A file holding `text`, for the secret flags.
inline std::string secretFile(const std::string& dir, const std::string& name,
                              const std::string& text) {
  const std::string path = dir + "/" + name;
  kafka_detail::writeFile(path, text + "\n");
  return path;
}

}  // namespace florim::test
