// Producer throughput: the same records, produced and flushed to one devbroker, once
// through florim's producer layer (with the delivery watch handling the reports, as
// in florim) and once by `kcat -P` from a file, round after round in one run.
//
//   build/bin/bench_producer [--records N] [--size BYTES] [--rounds R]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kafka/delivery_watch.h"

namespace {

using Clock = std::chrono::steady_clock;
using florim::test::ChildProcess;

struct Options {
  long records = 1'000'000;
  long size = 200;
  long rounds = 3;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    long* target = flag == "--records"  ? &o.records
                   : flag == "--size"   ? &o.size
                   : flag == "--rounds" ? &o.rounds
                                        : nullptr;
    if (!target) return false;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *target);
    if (ec != std::errc() || end != value.data() + value.size() || *target <= 0) return false;
  }
  return argc % 2 == 1;
}

// Records of printable bytes that differ from one another; one per line in the file.
std::string makeRecords(const Options& o) {
  std::string all;
  all.reserve(static_cast<size_t>(o.records * (o.size + 1)));
  for (long i = 0; i < o.records; ++i) {
    std::string head = fmt::format("record {} ", i);
    for (long j = 0; j < o.size; ++j)
      all += j < static_cast<long>(head.size()) ? head[static_cast<size_t>(j)]
                                                : static_cast<char>('a' + (i + j) % 26);
    all += '\n';
  }
  return all;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Seconds for kcat to produce the file and wait for every delivery, or a negative value.
double runKcat(const std::string& bootstrap, const std::string& topic, const std::string& file) {
  const auto start = Clock::now();
  auto kcat =
      ChildProcess::start({"/usr/bin/kcat", "-P", "-q", "-b", bootstrap, "-t", topic, "-l", file});
  if (!kcat) return -1;
  kcat->closeStdin();
  std::optional<int> status = kcat->wait(std::chrono::minutes(5));
  const auto took = Clock::now() - start;
  if (status != 0) {
    std::fprintf(stderr, "kcat failed\n");
    return -1;
  }
  return seconds(took);
}

// Seconds for the producer layer to create, produce every record and flush to zero
// outstanding, with the delivery watch handling the reports; or a negative value.
double runFlorim(const std::string& bootstrap, const std::string& topic, const std::string& all,
                 long size) {
  const auto start = Clock::now();
  florim::ErrorQueue quit(5);
  auto created =
      florim::Producer::create({{"bootstrap.servers", bootstrap}}, florim::watchDeliveries(quit));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text.c_str());
    return -1;
  }
  std::shared_ptr<florim::Producer> producer = std::move(created.value());
  long refused = 0;
  for (size_t at = 0; at < all.size(); at += static_cast<size_t>(size) + 1) {
    if (producer->produce(topic, std::string_view(all).substr(at, static_cast<size_t>(size))) !=
        florim::Produced::queued)
      ++refused;
  }
  int left = 0;
  while ((left = producer->flush(5000)) > 0 && quit.empty()) {
  }
  const auto took = Clock::now() - start;
  producer->close();
  if (refused || left || !quit.empty()) {
    std::fprintf(stderr, "florim: %ld not queued, %d outstanding, %zu failed\n", refused, left,
                 quit.size());
    return -1;
  }
  return seconds(took);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: bench_producer [--records N] [--size BYTES] [--rounds R]\n");
    return 2;
  }
  const std::string all = makeRecords(o);
  char dir[] = "/tmp/bench_producer.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/records";
  std::ofstream(file, std::ios::binary) << all;

  auto broker = ChildProcess::start({DEVBROKER_BIN});
  std::optional<std::string> bootstrap =
      broker ? broker->readLine(std::chrono::seconds(10)) : std::nullopt;
  if (!bootstrap) {
    std::fprintf(stderr, "devbroker did not start\n");
    return 1;
  }

  std::vector<double> kcatTimes, florimTimes;
  for (long r = 0; r < o.rounds; ++r) {
    double k = runKcat(*bootstrap, fmt::format("kcat_{}", r), file);
    double f = runFlorim(*bootstrap, fmt::format("florim_{}", r), all, o.size);
    if (k < 0 || f < 0) return 1;
    kcatTimes.push_back(k);
    florimTimes.push_back(f);
    std::printf("round %ld: kcat %.3f s, florim %.3f s\n", r + 1, k, f);
  }
  ::unlink(file.c_str());
  ::rmdir(dir);

  // The best round of each: both share the machine with whatever else runs.
  const double k = *std::min_element(kcatTimes.begin(), kcatTimes.end());
  const double f = *std::min_element(florimTimes.begin(), florimTimes.end());
  const double n = static_cast<double>(o.records);
  std::printf("%ld records of %ld bytes, best of %ld rounds\n", o.records, o.size, o.rounds);
  std::printf("kcat -P:  %10.0f records/s\n", n / k);
  std::printf("florim:   %10.0f records/s\n", n / f);
  std::printf("ratio florim/kcat: %.2f (target at least 0.80)\n", k / f);
  return 0;
}
