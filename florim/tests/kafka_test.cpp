// The Kafka layer against librdkafka's mock cluster on 127.0.0.1, read back by a
// real consumer; the endpoint choice and the text forms as tables.
#include "kafka/producer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <thread>

#include "kafka/connect.h"
#include "kafka/delivery_watch.h"
#include "kafka/endpoint.h"
#include "kafka_testing.h"
#include "log_capture.h"
#include "ports.h"
#include "settings.h"
#include "time_limits.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::consumeAll;
using test::Consumed;
using ::testing::ElementsAreArray;
using test::MockCluster;
using ::testing::StartsWith;
using test::StdoutCapture;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> drain(ErrorQueue& q) {
  std::vector<std::string> texts;
  while (std::optional<Error> e = q.tryPop()) texts.push_back(e->text);
  return texts;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::shared_ptr<Producer> mustCreate(const std::map<std::string, std::string>& props,
                                     Producer::EventHandler onEvent = {}) {
  auto created = Producer::create(props, std::move(onEvent));
  if (!created) {
    ADD_FAILURE() << created.error().text;
    return nullptr;
  }
  return std::move(created.value());
}

// Every event the producer hands its handler, with the thread that ran the handler.
struct Seen {
  std::vector<std::string> texts;
  std::vector<int64_t> offsets;  // of delivery reports
  std::vector<std::thread::id> threads;
  Producer::EventHandler handler() {
    return [this](Producer&, const KafkaEvent& ev) {
      texts.push_back(ev.str());
      if (ev.kind == KafkaEvent::Kind::delivery) offsets.push_back(ev.offset);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// Serves the producer until `quit` holds an error or `limit` passed, as the cycle's
// wait does.
std::optional<Error> serveUntilFatal(Producer& p, ErrorQueue& quit,
                                     std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    p.serve(100);
    if (std::optional<Error> e = quit.tryPop()) return e;
  }
  return std::nullopt;
}

TEST(KafkaText, OffsetsEventsAndErrors) {
  struct OffsetCase {
    int line;
    int64_t offset;
    std::string_view want;
  } offsets[] = {
      {__LINE__, -1001, "unset"},
      {__LINE__, -1000, "stored"},
      {__LINE__, -2, "beginning"},
      {__LINE__, -1, "end"},
      {__LINE__, 0, "0"},
      {__LINE__, -3, "-3"},  // not a logical offset
      {__LINE__, INT64_MAX, "9223372036854775807"},
  };
  for (const auto& c : offsets) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(offsetText(c.offset), c.want);
  }

  auto delivery = [](std::optional<std::string_view> topic, int32_t partition, int64_t offset,
                     std::optional<KafkaError> error) {
    KafkaEvent e;
    e.kind = KafkaEvent::Kind::delivery;
    e.topic = std::move(topic);
    e.partition = partition;
    e.offset = offset;
    e.error = std::move(error);
    return e;
  };
  auto clientError = [](KafkaError error) {
    KafkaEvent e;
    e.kind = KafkaEvent::Kind::error;
    e.error = std::move(error);
    return e;
  };
  struct EventCase {
    int line;
    KafkaEvent event;
    std::string_view want, wantFailed;
  } events[] = {
      {__LINE__, delivery("acme_metrics", 3, 17, std::nullopt), "acme_metrics[3]@17", ""},
      // an empty error text falls back to librdkafka's description of the code
      {__LINE__,
       delivery("acme_metrics", -1, -1001, KafkaError{RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, "", false}),
       "acme_metrics[-1]@unset", "acme_metrics[-1]@unset(Local: Message timed out)"},
      {__LINE__,
       delivery(std::nullopt, 0, -1001, KafkaError{RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, "", false}),
       "<null>[0]@unset", "<null>[0]@unset(Local: Message timed out)"},
      {__LINE__,
       delivery("b", 2, -1, KafkaError{RD_KAFKA_RESP_ERR__FATAL, "producer fenced", true}),
       "b[2]@end", "b[2]@end(Fatal error: producer fenced)"},
      {__LINE__,
       clientError({RD_KAFKA_RESP_ERR__TRANSPORT, "127.0.0.1:9/1: Connect failed", false}),
       "127.0.0.1:9/1: Connect failed", ""},
      {__LINE__, clientError({RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, "", false}),
       "Local: All broker connections are down", ""},
      {__LINE__, clientError({RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, "", true}),
       "Fatal error: Broker: Broker received an out of order sequence number", ""},
  };
  for (const auto& c : events) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.event.str(), c.want);
    if (!c.wantFailed.empty()) {
      EXPECT_EQ(c.event.failedStr(), c.wantFailed);
    }
  }
}

TEST(ChooseEndpoint, ModesServersAndProperties) {
  Settings base;  // the flag defaults that matter here
  base.kafkaUser = "pusher";
  base.kafkaProtocol = "sasl_ssl";
  base.saslMechanism = "SCRAM-SHA-512";
  base.kafkaCA = "/etc/tessel/push-ca";
  using Props = std::map<std::string, std::string>;
  auto props = [](std::string servers, std::string protocol, std::string mechanism,
                  std::string user, std::string password) {
    return Props{{"bootstrap.servers", servers}, {"security.protocol", protocol},
                 {"sasl.mechanism", mechanism},  {"sasl.username", user},
                 {"sasl.password", password},    {"ssl.ca.location", "/etc/tessel/push-ca"}};
  };
  struct Case {
    int line;
    std::string org, orgPass, bootstrap, protocol, debug;
    EndpointMode mode;
    Props want;
  } cases[] = {
      {__LINE__, "acme", "", "broker1:9093", "", "", EndpointMode::configured,
       props("broker1:9093", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "acme", "", "broker1", "", "", EndpointMode::configured,
       props("broker1:9095", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      // the whole text is looked at: only the last entry of a list gets the port
      {__LINE__, "acme", "", "broker1,broker2", "", "", EndpointMode::configured,
       props("broker1,broker2:9095", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "acme", "", "broker1:9093,broker2", "", "", EndpointMode::configured,
       props("broker1:9093,broker2", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      // a bootstrap wins over the org secret, which is then not used
      {__LINE__, "acme", "s3", "broker1:9093", "", "", EndpointMode::configured,
       props("broker1:9093", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "acme", "s3", "", "plaintext", "", EndpointMode::hosted,
       props("hosted.test:9095", "sasl_ssl", "SCRAM-SHA-512", "acme_user", "s3")},
      // local development keeps the user, password and mechanism of the settings
      {__LINE__, "acme", "", "", "sasl_ssl", "", EndpointMode::localDevelopment,
       props("localhost:9092", "plaintext", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "", "", "", "", "", EndpointMode::configured,
       props(":9095", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "", "s3", "", "", "", EndpointMode::configured,
       props(":9095", "sasl_ssl", "SCRAM-SHA-512", "pusher", "kpw")},
      {__LINE__, "acme", "", "b:1", "plaintext", "broker,topic", EndpointMode::configured,
       [&] {
         Props p = props("b:1", "plaintext", "SCRAM-SHA-512", "pusher", "kpw");
         p["debug"] = "broker,topic";
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Settings s = base;
    s.org = c.org;
    s.orgPass = c.orgPass;
    s.kafkaBootstrap = c.bootstrap;
    s.kafkaPassword = "kpw";
    if (!c.protocol.empty()) s.kafkaProtocol = c.protocol;
    s.kafkaDebug = c.debug;
    KafkaEndpoint ep = chooseEndpoint(s, "hosted.test:9095");
    EXPECT_EQ(ep.mode, c.mode);
    EXPECT_EQ(ep.servers, c.want.at("bootstrap.servers"));
    EXPECT_EQ(ep.properties, c.want);
  }
}

TEST(ProducerCreate, RefusesWithLibrdkafkasText) {
  struct Case {
    int line;
    std::map<std::string, std::string> props;
    std::string want;
  } cases[] = {
      {__LINE__,
       {{"bootstrap.servers", "127.0.0.1:1"}, {"no.such.property", "1"}},
       R"(No such configuration property: "no.such.property")"},
      {__LINE__,
       {{"debug", "nonsense"}},
       R"(Invalid value "nonsense" for configuration property "debug")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto created = Producer::create(c.props);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text, c.want);
  }
}

// A TCP listener on a port of its own, to see whether a client dials the endpoint.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool connectionWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ConnectToKafka, HostedModeChecksTheCaFileFirst) {
  const std::string plainFile = ::testing::TempDir() + "florim_kafka_test_plain_file";
  std::ofstream(plainFile) << "not a directory\n";
  struct Case {
    int line;
    std::string ca;
    std::string wantQuit;  // empty: a producer is made
    bool quitIsPrefix;
    bool wantConnection;
  } cases[] = {
      {__LINE__, "/nonexistent-florim/push-ca",
       "stat /nonexistent-florim/push-ca: no such file or directory", false, false},
      // only a missing file stops here; any other answer leaves it to librdkafka
      {__LINE__, plainFile + "/ca", "ssl.ca.location failed: ", true, false},
      // the counter-check: with a readable CA the client does dial the endpoint
      {__LINE__, "/etc/ssl/certs/ca-certificates.crt", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Listener endpoint;
    Settings s;
    s.org = "acme";
    s.orgPass = "s3";
    s.kafkaCA = c.ca;
    ErrorQueue quit(5);
    std::shared_ptr<Producer> p = connectToKafka(s, quit, endpoint.address());
    std::vector<std::string> errors = drain(quit);
    if (c.wantQuit.empty()) {
      EXPECT_NE(p, nullptr);
      EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
      EXPECT_EQ(p, nullptr);
      ASSERT_EQ(errors.size(), 1u);
      if (c.quitIsPrefix)
        EXPECT_THAT(errors[0], StartsWith(c.wantQuit));
      else
        EXPECT_EQ(errors[0], c.wantQuit);
    }
    EXPECT_EQ(endpoint.connectionWithin(c.wantConnection ? 10s : 500ms), c.wantConnection);
  }
}

TEST(ConnectToKafka, CreationFailureGoesToQuit) {
  Settings s;
  s.org = "acme";
  s.kafkaBootstrap = "127.0.0.1:1";
  s.kafkaProtocol = "plaintext";
  s.kafkaDebug = "nonsense";
  ErrorQueue quit(5);
  EXPECT_EQ(connectToKafka(s, quit, "unused:9095"), nullptr);
  EXPECT_THAT(drain(quit), ElementsAreArray({std::string(
                               R"(Invalid value "nonsense" for configuration property "debug")")}));
}

TEST(Producer, RecordsArriveByteForByte) {
  MockCluster mock;
  mock.createTopic("readback", 1);
  ErrorQueue quit(5);
  std::shared_ptr<Producer> p =
      mustCreate({{"bootstrap.servers", mock.bootstraps()}}, watchDeliveries(quit));
  ASSERT_NE(p, nullptr);
  StdoutCapture out;

  const std::vector<std::string> records = {
      "go_goroutines\t{\"job\":\"tessel\"}\t12\t\t1700000000000",
      std::string("nul\0inside", 10),
      "tab\tnew\nline\r\n",
      "\xff\xfe\x80 high bytes",
      std::string(200000, 'x') + "end",
  };
  std::string buffer;
  for (const std::string& r : records) {
    buffer = r;
    EXPECT_EQ(p->produce("readback", buffer), Produced::queued);
    std::fill(buffer.begin(), buffer.end(), '#');  // the producer must have its own copy
  }
  EXPECT_EQ(p->flush(10000), 0);
  EXPECT_EQ(out.finish(), "");  // no failed deliveries
  EXPECT_THAT(drain(quit), ::testing::IsEmpty());

  std::vector<Consumed> want;
  for (const std::string& r : records) want.push_back({0, r});
  EXPECT_THAT(consumeAll(mock.bootstraps(), "readback"), ElementsAreArray(want));
}

TEST(Producer, FullLocalQueueWaitsForRoomAndLosesNothing) {
  // Room for ten records, forty to send, and a broker that answers each request 200 ms
  // late: each time the queue fills, produce serves reports until there is room, across
  // several of its waits, and every record still arrives.
  MockCluster mock;
  mock.delayAnswers(200);
  Seen seen;
  std::shared_ptr<Producer> p = mustCreate(
      {{"bootstrap.servers", mock.bootstraps()}, {"queue.buffering.max.messages", "10"}},
      seen.handler());
  ASSERT_NE(p, nullptr);

  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back("record " + std::to_string(i));
    ASSERT_EQ(p->produce("crowded", sent.back()), Produced::queued) << i;
  }
  EXPECT_GE(seen.offsets.size(), 30u);  // served while the records were produced
  EXPECT_EQ(p->flush(20000), 0);
  EXPECT_EQ(seen.offsets.size(), 40u);
  EXPECT_FALSE(p->gaveUp());
  EXPECT_EQ(p->unreported(), 0);
  EXPECT_EQ(p->undelivered(), 0);
  mock.delayAnswers(0);  // only to read back faster
  std::vector<std::string> got;
  for (const Consumed& c : consumeAll(mock.bootstraps(), "crowded")) got.push_back(c.value);
  EXPECT_THAT(got, UnorderedElementsAreArray(sent));  // a topic made on first use has 4 partitions
}

TEST(Producer, RefusedAndAbandonedRecords) {
  // The bootstrap takes connections and never answers, so queued records stay queued
  // and, for the few seconds the test takes, no client error is reported either.
  Listener silent;
  std::shared_ptr<Producer> p =
      mustCreate({{"bootstrap.servers", silent.address()}, {"queue.buffering.max.messages", "2"}});
  ASSERT_NE(p, nullptr);

  std::string why;
  EXPECT_EQ(p->produce("t", std::string(2'000'000, 'x'), &why), Produced::refused);
  EXPECT_EQ(why, "Broker: Message size too large");
  EXPECT_EQ(p->produce("t", "one"), Produced::queued);
  EXPECT_EQ(p->produce("t", "two"), Produced::queued);
  // A flush whose limit passes says how many records are still outstanding.
  const auto flushStart = std::chrono::steady_clock::now();
  EXPECT_EQ(p->flush(300), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - flushStart, 300ms);

  // The queue is full: produce waits until the producer gives up, not before.
  EXPECT_FALSE(p->gaveUp());
  std::atomic<bool> raised = false;
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    raised = true;
    p->giveUp();
  });
  {
    const test::Watchdog watchdog("a produce into a full queue, given up on after 300 ms");
    EXPECT_EQ(p->produce("t", "three"), Produced::abandoned);
  }
  EXPECT_TRUE(raised);
  EXPECT_TRUE(p->gaveUp());
  raiser.join();
  // and gives up at once from then on
  EXPECT_EQ(p->produce("t", "four"), Produced::abandoned);
  // A closed producer refuses.
  p->close();
  EXPECT_EQ(p->produce("t", "five", &why), Produced::refused);
  EXPECT_EQ(p->flush(1000), 0);
}

TEST(Producer, StopTurnsEveryRecordAway) {
  Listener silent;  // takes connections, never answers
  std::shared_ptr<Producer> p =
      mustCreate({{"bootstrap.servers", silent.address()}, {"queue.buffering.max.messages", "2"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->produce("t", "one"), Produced::queued);
  EXPECT_EQ(p->produce("t", "two"), Produced::queued);

  // A record waiting for room is turned away when the stop comes, not before.
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopped = true;
    p->stop();
  });
  {
    const test::Watchdog watchdog("a produce into a full queue, stopped after 300 ms");
    EXPECT_EQ(p->produce("t", "three"), Produced::stopped);
  }
  EXPECT_TRUE(stopped);
  stopper.join();
  EXPECT_TRUE(p->stopping());
  EXPECT_FALSE(p->gaveUp());
  // and one that would find room is turned away too
  Listener other;
  std::shared_ptr<Producer> q = mustCreate({{"bootstrap.servers", other.address()}});
  ASSERT_NE(q, nullptr);
  q->stop();
  EXPECT_EQ(q->produce("t", "x"), Produced::stopped);
  EXPECT_EQ(q->unreported(), 0);
  // What was taken and never reported counts as outstanding and as undelivered.
  EXPECT_EQ(p->unreported(), 2);
  EXPECT_EQ(p->undelivered(), 2);
}

// A second stop signal ends florim with the counts read right after the first one's
// stop: a run being handed to librdkafka at that moment must be in them already, or
// the status would say nothing was lost while that run was.
TEST(Producer, OnceStopReturnsEveryRecordTakenIsCounted) {
  Listener silent;  // nothing is reported: the counts only grow by records taken
  // Records of some size, so that a hand-over takes long enough to be caught in.
  const std::string record(1000, 'r');
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", silent.address()}});
    ASSERT_NE(p, nullptr);
    const test::Watchdog watchdog("runs produced until the stop");
    std::thread producing([&] {
      RecordRun run;
      do {
        run.clear();
        for (std::size_t i = 0; !run.full(); ++i) run.add(record, i);
        p->produceRun("t", run);
      } while (run.outcome(run.settled() - 1) != Produced::stopped);
    });
    // A stop at a different point of the hand-overs each round.
    while (p->unreported() == 0) std::this_thread::yield();
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 25 * 4);
    while (std::chrono::steady_clock::now() < at) {
    }
    p->stop();
    const long counted = p->undelivered();
    producing.join();
    EXPECT_EQ(p->undelivered(), counted);
  }
}

TEST(Producer, APassFlushEndsAtTheStop) {
  Listener silent;  // nothing can be delivered
  std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", silent.address()}});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->produce("t", "one"), Produced::queued);
  ASSERT_EQ(p->produce("t", "two"), Produced::queued);
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    p->stop();
  });
  // Each flush's limit is an hour: only the stop can end it in time.
  constexpr int kHour = 3'600'000;
  {
    const test::Watchdog watchdog("a pass's flush, stopped after 200 ms");
    EXPECT_EQ(p->flush(kHour, Producer::OnStop::end), 2);
  }
  stopper.join();
  // Begun once the producer is stopping, such a flush ends at once; the stop's own
  // flush runs to its limit.
  {
    const test::Watchdog watchdog("a pass's flush begun after the stop");
    EXPECT_EQ(p->flush(kHour, Producer::OnStop::end), 2);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->flush(500), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Producer, ARecordIsCountedAsTakenBeforeItsReportCanBeServed) {
  // Produce serves the reports that have come; a report it serves may be that of the
  // record it has just taken, so that record counts as taken by then: a handler run
  // inside produce for an earlier record's report always sees at least one record
  // unreported, the one just taken, and for that record's own report (served at once
  // when a busy machine holds the producer up between the two) none short. Each record is
  // produced once the earlier ones' reports have had time to come, so that the last
  // of them is often served inside the next produce; records go on until that has
  // happened a few times, whatever the producer batches.
  MockCluster mock;
  mock.createTopic("counted", 1);
  bool producing = false;
  int64_t current = -1;  // the offset of the record being produced
  int insideProduce = 0;
  // unreported() as a handler inside produce saw it, plus one for the record's own report
  std::vector<long> seenInside;
  std::shared_ptr<Producer> p = mustCreate(
      {{"bootstrap.servers", mock.bootstraps()}, {"linger.ms", "0"}},
      [&](Producer& producer, const KafkaEvent& ev) {
        if (ev.kind != KafkaEvent::Kind::delivery || !producing) return;
        ++insideProduce;
        seenInside.push_back(producer.unreported() + (ev.offset == current ? 1 : 0));
      });
  ASSERT_NE(p, nullptr);
  const test::Watchdog watchdog("producing until reports are served inside produce");
  for (int i = 0; i < 2000 && insideProduce < 5; ++i) {
    producing = true;
    current = i;
    ASSERT_EQ(p->produce("counted", "record " + std::to_string(i)), Produced::queued);
    producing = false;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(insideProduce, 5) << "reports were never served inside produce";
  EXPECT_THAT(seenInside, ::testing::Each(::testing::Ge(1)));
  EXPECT_EQ(p->flush(10000), 0);
  EXPECT_EQ(p->unreported(), 0);
}

TEST(Producer, RunsWaitForRoomAndArriveInOrderOnce) {
  // Room for 50 records, runs ten times that, a refused record inside one, and a broker
  // that answers late: each run waits for room over and over, and every record it took
  // arrives once, in the order of the runs.
  MockCluster mock;
  mock.createTopic("runs", 1);
  mock.delayAnswers(20);
  Seen seen;
  std::shared_ptr<Producer> p = mustCreate(
      {{"bootstrap.servers", mock.bootstraps()}, {"queue.buffering.max.messages", "50"}},
      seen.handler());
  ASSERT_NE(p, nullptr);
  std::vector<std::string> sent;
  const test::Watchdog watchdog("runs that wait for room, until every record is taken");
  RecordRun run;
  for (int r = 0; r < 3; ++r) {
    for (std::size_t i = 0; i < RecordRun::kRecords; ++i) {
      if (r == 1 && i == 7) {
        run.add(std::string(2'000'000, 'x'), i);
        continue;
      }
      sent.push_back(fmt::format("run {} record {}", r, i));
      run.add(sent.back(), i);
    }
    p->produceRun("runs", run);
    ASSERT_EQ(run.settled(), run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      const bool big = r == 1 && i == 7;
      EXPECT_EQ(run.outcome(i), big ? Produced::refused : Produced::queued) << r << " " << i;
      EXPECT_EQ(run.refusal(i), big ? "Broker: Message size too large" : "");
    }
    run.clear();
  }
  EXPECT_EQ(p->flush(30000), 0);
  EXPECT_EQ(p->undelivered(), 0);
  std::vector<int64_t> want(sent.size());
  std::iota(want.begin(), want.end(), 0);
  EXPECT_TRUE(seen.offsets == want) << seen.offsets.size() << " reports";
  mock.delayAnswers(0);
  std::vector<std::string> got;
  for (const Consumed& c : consumeAll(mock.bootstraps(), "runs")) got.push_back(c.value);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " records";
}

TEST(Producer, ARunWaitingForRoomEndsAtTheStopOrTheGiveUp) {
  struct Case {
    int line;
    std::function<void(Producer&)> end;
    Produced want;
  } cases[] = {
      {__LINE__, [](Producer& p) { p.stop(); }, Produced::stopped},
      {__LINE__, [](Producer& p) { p.giveUp(); }, Produced::abandoned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Listener silent;  // takes connections, never answers
    std::shared_ptr<Producer> p = mustCreate(
        {{"bootstrap.servers", silent.address()}, {"queue.buffering.max.messages", "2"}});
    ASSERT_NE(p, nullptr);
    const test::Watchdog watchdog("a run waiting for room, until its stop or give-up");
    RecordRun run;
    for (std::string_view r : {"one", "two", "three", "four"}) run.add(r, 0);
    std::atomic<bool> ended = false;
    std::thread ender([&] {
      std::this_thread::sleep_for(300ms);
      ended = true;
      c.end(*p);
    });
    p->produceRun("t", run);
    EXPECT_TRUE(ended);
    ender.join();
    // The two that found room are taken; the run ends at the first that waited.
    ASSERT_EQ(run.settled(), 3u);
    EXPECT_EQ(run.outcome(0), Produced::queued);
    EXPECT_EQ(run.outcome(1), Produced::queued);
    EXPECT_EQ(run.outcome(2), c.want);
    EXPECT_EQ(p->unreported(), 2);
    // and a later run ends at its first record
    run.clear();
    run.add("five", 0);
    p->produceRun("t", run);
    ASSERT_EQ(run.settled(), 1u);
    EXPECT_EQ(run.outcome(0), c.want);
  }
}

TEST(Producer, RecordsWaitForReportsWhileFarAheadOfABrokerThatKeepsUp) {
  // Five times as many records as the bound allows ahead, to a broker that answers
  // 20 ms late: unpaced, the producer would run the whole lot ahead (as far as
  // librdkafka's queue of 100,000 takes them); paced, a run starts only below the bound,
  // so it ends less than a run's worth past it. The one exception: a run that waited
  // 100 ms without a report (a busy machine can hold the broker's answers that long)
  // lets the records go on, in it and in the runs after it, until a report comes; the
  // first run that sees one may still end past the bound. Everything arrives.
  MockCluster mock;
  mock.createTopic("paced", 4);
  mock.delayAnswers(20);
  std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", mock.bootstraps()}});
  ASSERT_NE(p, nullptr);
  const test::Watchdog watchdog("records paced to a broker that answers 20 ms late");
  constexpr long kRunRecords = static_cast<long>(RecordRun::kRecords);
  RecordRun run;
  long sent = 0;
  long reportedAtLastWait = -1;  // reports served by the end of the last run that waited
  for (; sent < 5 * Producer::kMaxAheadRecords;) {
    for (std::size_t i = 0; i < RecordRun::kRecords; ++i) run.add("a paced record", i);
    const long reportedBefore = sent - p->unreported();
    const auto start = std::chrono::steady_clock::now();
    p->produceRun("paced", run);
    const bool waited = std::chrono::steady_clock::now() - start >= 100ms;
    for (std::size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run.outcome(i), Produced::queued);
    sent += static_cast<long>(run.size());
    run.clear();
    const long ahead = p->unreported();
    if (waited) {
      reportedAtLastWait = sent - ahead;
    } else if (reportedBefore != reportedAtLastWait) {
      ASSERT_LT(ahead, Producer::kMaxAheadRecords + kRunRecords)
          << "after " << sent << " records, with reports coming";
    }
  }
  EXPECT_EQ(p->flush(60000), 0);
  EXPECT_EQ(p->undelivered(), 0);
}

TEST(Producer, ABrokerThatSendsNoReportsHoldsRecordsBackOnlyBriefly) {
  // Records bytes-wise or count-wise at the bound, and a broker that never answers: the
  // next record waits 100 ms for a report, then goes into librdkafka's queue, which
  // still holds as much as it did for a broker that is down; and the next ones with it.
  const std::string big(500'000, 'x');
  for (std::string_view record : {std::string_view("small"), std::string_view(big)}) {
    SCOPED_TRACE(record.size());
    Listener silent;  // takes connections, never answers
    std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", silent.address()}});
    ASSERT_NE(p, nullptr);
    const test::Watchdog watchdog("records ahead of a silent broker");
    RecordRun run;
    long records = 0, bytes = 0;
    while (records < Producer::kMaxAheadRecords && bytes < Producer::kMaxAheadBytes) {
      for (std::size_t i = 0; i < RecordRun::kRecords && !run.full(); ++i) run.add(record, i);
      p->produceRun("t", run);
      for (std::size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run.outcome(i), Produced::queued);
      records += static_cast<long>(run.size());
      bytes += static_cast<long>(run.size() * record.size());
      run.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p->produce("t", "one more"), Produced::queued);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(p->produce("t", "and another"), Produced::queued);
    EXPECT_EQ(p->unreported(), records + 2);
  }
}

TEST(Producer, FlushServesEveryReportBeforeItSaysNothingIsOutstanding) {
  MockCluster mock;
  mock.createTopic("served", 1);
  Seen seen;
  std::shared_ptr<Producer> p =
      mustCreate({{"bootstrap.servers", mock.bootstraps()}, {"linger.ms", "50"}}, seen.handler());
  ASSERT_NE(p, nullptr);
  for (std::string_view v : {"a", "b", "c"}) ASSERT_EQ(p->produce("served", v), Produced::queued);
  EXPECT_EQ(p->unreported(), 3);
  EXPECT_EQ(p->flush(10000), 0);
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"served[0]@0", "served[0]@1", "served[0]@2"}));
  EXPECT_EQ(p->unreported(), 0);
  EXPECT_EQ(p->undelivered(), 0);
  EXPECT_EQ(p->flush(0), 0);
}

TEST(Producer, ReportsComeOnceEachInOrderOnTheProducingThread) {
  // Small batches make many delivery reports, and a small queue makes produce wait for
  // room now and then. Every report is handled once, in the order of the partition, and
  // on the thread that produces: no other thread ever runs the handler.
  MockCluster mock;
  mock.createTopic("ordered", 1);
  Seen seen;
  std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", mock.bootstraps()},
                                            {"batch.num.messages", "7"},
                                            {"linger.ms", "0"},
                                            {"queue.buffering.max.messages", "500"}},
                                           seen.handler());
  ASSERT_NE(p, nullptr);
  constexpr int64_t kRecords = 20000;
  for (int64_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(p->produce("ordered", "record " + std::to_string(i)), Produced::queued) << i;
    if (i % 5000 == 4999) std::this_thread::sleep_for(20ms);  // librdkafka's threads go on
  }
  EXPECT_EQ(p->flush(30000), 0);
  EXPECT_EQ(p->undelivered(), 0);
  std::vector<int64_t> want(kRecords);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_TRUE(seen.offsets == want) << seen.offsets.size() << " reports";
  const std::thread::id producing = std::this_thread::get_id();
  EXPECT_EQ(std::count(seen.threads.begin(), seen.threads.end(), producing),
            static_cast<std::ptrdiff_t>(seen.threads.size()));
}

TEST(ProducerDeathTest, ASecondServingThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Listener silent;
  struct Case {
    int line;
    std::function<void(Producer&)> call;
  } cases[] = {
      {__LINE__, [](Producer& p) { (void)p.produce("t", "x"); }},
      {__LINE__, [](Producer& p) { p.serve(0); }},
      {__LINE__, [](Producer& p) { (void)p.flush(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(
        {
          std::shared_ptr<Producer> p = mustCreate({{"bootstrap.servers", silent.address()}});
          p->serve(0);  // this thread serves it
          std::thread other([&] { c.call(*p); });
          other.join();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "the Kafka producer is served by a second thread");
  }
}

TEST(WatchDeliveries, EachFailedRecordIsPrintedAndQueuedOnce) {
  MockCluster mock;
  mock.createTopic("failing", 1);
  mock.failProduce(1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  ErrorQueue quit(5);
  std::shared_ptr<Producer> p =
      mustCreate({{"bootstrap.servers", mock.bootstraps()}}, watchDeliveries(quit));
  ASSERT_NE(p, nullptr);
  StdoutCapture out;

  const std::vector<std::string> records = {"a", "b", "c"};
  std::vector<test::LogLine> logged = test::captureLog([&] {
    for (const std::string& r : records) ASSERT_EQ(p->produce("failing", r), Produced::queued);
    EXPECT_EQ(p->flush(10000), 0);
    ASSERT_EQ(p->produce("failing", "d"), Produced::queued);  // the broker is well again
    EXPECT_EQ(p->flush(10000), 0);
  });

  // The one failed request took one or more records with it; each gives one line
  // and one error, and the rest arrive.
  std::vector<std::string> printed = lines(out.finish());
  std::vector<std::string> errors = drain(quit);
  ASSERT_GE(printed.size(), 1u);
  ASSERT_LE(printed.size(), records.size());
  EXPECT_EQ(errors.size(), printed.size());
  // librdkafka numbers the failed records from the base offset of the refused batch
  for (const std::string& line : printed)
    EXPECT_THAT(line, ::testing::MatchesRegex(R"(Delivery failed: failing\[0\]@(end|[0-9]+))"
                                              R"(\(Broker: Message size too large\))"));
  for (const std::string& e : errors) EXPECT_EQ(e, "Broker: Message size too large");
  // Every event, failed or delivered, has its debug line.
  std::vector<std::string> reports;
  for (const test::LogLine& l : logged)
    if (l.level == "debug" && l.msg.starts_with("event report failing[0]@"))
      reports.push_back(l.msg);
  EXPECT_EQ(reports.size(), records.size() + 1);

  std::vector<Consumed> want;
  for (size_t i = printed.size(); i < records.size(); ++i) want.push_back({0, records[i]});
  want.push_back({0, "d"});
  EXPECT_THAT(consumeAll(mock.bootstraps(), "failing"), ElementsAreArray(want));
}

TEST(WatchDeliveries, AFailedDeliveryMakesTheProducerGiveUp) {
  MockCluster mock;
  mock.createTopic("failing", 1);
  mock.failProduce(1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  ErrorQueue quit(5);
  std::shared_ptr<Producer> p = mustCreate(
      {{"bootstrap.servers", mock.bootstraps()}, {"queue.buffering.max.messages", "2"}},
      watchDeliveries(quit));
  ASSERT_NE(p, nullptr);
  StdoutCapture out;

  ASSERT_EQ(p->produce("failing", "a"), Produced::queued);
  std::optional<Error> failure = serveUntilFatal(*p, quit, 10s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Broker: Message size too large");

  // The broker now takes its time: the queue fills, and the next record is given up at
  // once instead of waiting for room.
  // A produce that waited for room would get it once "b" and "c" are answered, and
  // take "d".
  mock.delayAnswers(3000);
  ASSERT_EQ(p->produce("failing", "b"), Produced::queued);
  ASSERT_EQ(p->produce("failing", "c"), Produced::queued);
  {
    const test::Watchdog watchdog("a produce into a full queue with a fatal error pending");
    EXPECT_EQ(p->produce("failing", "d"), Produced::abandoned);
  }
  EXPECT_TRUE(p->gaveUp());
  EXPECT_EQ(lines(out.finish()).size(), 1u);
  // "a" was reported, failed; "b" and "c" never were.
  EXPECT_EQ(p->unreported(), 2);
  EXPECT_EQ(p->undelivered(), 3);
}

TEST(WatchDeliveries, AFullQuitNeverHoldsTheServer) {
  // The cycle reads `quit` and serves the producer on one thread: a failure that finds
  // `quit` full is written out and dropped, never waited for.
  MockCluster mock;
  mock.createTopic("failing", 1);
  mock.failProduce(50, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  ErrorQueue quit(1);
  ASSERT_TRUE(quit.tryPush(Error{"first"}));
  std::shared_ptr<Producer> p = mustCreate(
      {{"bootstrap.servers", mock.bootstraps()}, {"batch.num.messages", "1"}, {"linger.ms", "0"}},
      watchDeliveries(quit));
  ASSERT_NE(p, nullptr);
  StdoutCapture out;
  {
    // A watch that waited for room in quit would wait for ever: nothing else reads it.
    const test::Watchdog watchdog("serving five failed deliveries with quit full");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(p->produce("failing", "r"), Produced::queued);
    EXPECT_EQ(p->flush(10000), 0);
  }
  EXPECT_EQ(lines(out.finish()).size(), 5u);
  EXPECT_THAT(drain(quit), ElementsAreArray({std::string("first")}));
  EXPECT_EQ(p->undelivered(), 5);
}

TEST(WatchDeliveries, ClientErrorsAreLoggedAtDebugOnly) {
  const test::ClosedPort closed;  // every connection refused
  ErrorQueue quit(5);
  const Producer::EventHandler watch = watchDeliveries(quit);
  int clientErrors = 0;
  std::shared_ptr<Producer> p = mustCreate(
      // librdkafka's own lines off: only the watch's are captured
      {{"bootstrap.servers", "127.0.0.1:" + closed.text()}, {"log_level", "0"}},
      [&](Producer& producer, const KafkaEvent& ev) {
        watch(producer, ev);
        if (ev.kind == KafkaEvent::Kind::error) ++clientErrors;
      });
  ASSERT_NE(p, nullptr);
  StdoutCapture out;
  const std::vector<test::LogLine> logged = test::captureLog([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (clientErrors == 0 && std::chrono::steady_clock::now() < end) p->serve(100);
  });
  EXPECT_EQ(out.finish(), "");
  ASSERT_GT(clientErrors, 0);
  ASSERT_FALSE(logged.empty());
  for (const test::LogLine& l : logged) {
    EXPECT_EQ(l.level, "debug");
    EXPECT_THAT(l.msg, StartsWith("event report "));
  }
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const test::LogLine& l) {
    return l.msg.find("127.0.0.1:" + closed.text()) != std::string::npos;
  }));
  EXPECT_TRUE(quit.empty());
  EXPECT_FALSE(p->gaveUp());
}

}  // namespace
}  // namespace florim
