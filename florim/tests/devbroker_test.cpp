// devbroker as a separate process: its address line, topics, the forwarded port,
// the produce-failure switch, its commands and the ways it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "child_process.h"
#include "kafka/producer.h"
#include "kafka_testing.h"
#include "ports.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Consumed;

// Each record's delivery error text ("" when delivered), in the order served.
struct Outcomes {
  // One entry per delivery event since the last clear, so a batch's results line up with its
  // records only if the vector is emptied before producing.
  std::vector<std::string> texts;
  // The returned handler captures this, so the Outcomes object must stay in place and outlive
  // every call the producer makes to it. Events of other kinds are ignored and add no entry.
  Producer::EventHandler handler() {
    return [this](Producer&, const KafkaEvent& ev) {
      if (ev.kind == KafkaEvent::Kind::delivery) texts.push_back(ev.error ? ev.error->str() : "");
    };
  }
};

// Produces the values and returns the outcome of each.
std::vector<std::string> produceAndWait(Producer& p, Outcomes& outcomes, const std::string& topic,
                                        const std::vector<std::string>& values) {
  // Drops the outcomes of earlier batches, so the result covers only the values given here.
  outcomes.texts.clear();
  for (const std::string& v : values) EXPECT_EQ(p.produce(topic, v), Produced::queued);
  EXPECT_EQ(p.flush(10000), 0);  // every report served
  return outcomes.texts;
}

TEST(Devbroker, ServesForwardsFailsOnDemandAndEndsWithStdin) {
  // The port is chosen before the broker starts because it goes on the command line; the broker's
  // first output line gives a different address, its own.
  const uint16_t forward = test::freePort();
  auto broker = ChildProcess::start({DEVBROKER_BIN, "--topic", "dev:1", "--topic", "wide:3",
                                     "--forward", std::to_string(forward)});
  ASSERT_NE(broker, nullptr);
  std::optional<std::string> address = broker->readLine(10s);
  ASSERT_TRUE(address);
  EXPECT_THAT(*address, ::testing::MatchesRegex(R"(127\.0\.0\.1:[0-9]+)"));

  // A client that knows only the forwarded port finds the whole cluster through it.
  Outcomes outcomes;
  auto created = Producer::create({{"bootstrap.servers", "127.0.0.1:" + std::to_string(forward)}},
                                  outcomes.handler());
  ASSERT_TRUE(created.ok()) << created.error().text;
  Producer& p = *created.value();
  // The explicit length of 8 keeps the embedded NUL and the newline; built from the literal alone,
  // the string would end at "se".
  EXPECT_THAT(produceAndWait(p, outcomes, "dev", {"first", std::string("se\0cond\n", 8)}),
              ::testing::ElementsAre("", ""));

  struct Command {
    int line;
    std::string text, reply;
  } commands[] = {
      {__LINE__, "fail-produce 1", "ok"},
      {__LINE__, "fail-produce x", R"(error: fail-produce wants a count, got "x")"},
      {__LINE__, "topic :2", "error: empty topic name"},
      {__LINE__, "bogus", R"(error: unknown command "bogus")"},
  };
  // The first command arms one failure and the three refused ones follow it, so the next produce
  // also shows that a refused command leaves the armed failure in place.
  for (const Command& c : commands) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(broker->write(c.text + "\n"));
    EXPECT_EQ(broker->readLine(10s), c.reply);
  }
  // The count of 1 is used up by "doomed", so "after" is delivered with no further command.
  EXPECT_THAT(produceAndWait(p, outcomes, "dev", {"doomed"}),
              ::testing::ElementsAre("Broker: Message size too large"));
  EXPECT_THAT(produceAndWait(p, outcomes, "dev", {"after"}), ::testing::ElementsAre(""));
  // Two commands in one write still get one reply each. The clear withdraws the failure before a
  // record can meet it, so "cleared" is delivered.
  ASSERT_TRUE(broker->write("fail-produce 1\nclear\n"));
  EXPECT_EQ(broker->readLine(10s), "ok");
  EXPECT_EQ(broker->readLine(10s), "ok");
  EXPECT_THAT(produceAndWait(p, outcomes, "dev", {"cleared"}), ::testing::ElementsAre(""));
  p.close();

  // Read through the broker's own address, not the forwarded port. The topic has one partition, so
  // records come back in the order produced, and "doomed" is absent because its delivery failed.
  EXPECT_THAT(
      test::consumeAll(*address, "dev"),
      ::testing::ElementsAre(Consumed{0, "first"}, Consumed{0, std::string("se\0cond\n", 8)},
                             Consumed{0, "after"}, Consumed{0, "cleared"}));
  // The partition count of a topic made at start: kcat lists its end of each partition.
  auto listing = ChildProcess::start({"/usr/bin/kcat", "-L", "-b", *address, "-t", "wide"},
                                     ChildProcess::Stderr::discard);
  ASSERT_NE(listing, nullptr);
  EXPECT_THAT(listing->readAll(10s), ::testing::HasSubstr("topic \"wide\" with 3 partitions"));

  broker->closeStdin();
  EXPECT_EQ(broker->wait(10s), 0);
}

TEST(Devbroker, StopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto broker = ChildProcess::start({DEVBROKER_BIN});
    ASSERT_NE(broker, nullptr);
    // Waiting for the address line shows that the broker is up before it is signalled; an exit
    // status of 0 then means it ended by itself and was not killed by the signal.
    ASSERT_TRUE(broker->readLine(10s));
    broker->signal(sig);
    EXPECT_EQ(broker->wait(10s), 0);
  }
}

TEST(Devbroker, RefusesBadArguments) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {__LINE__, {"--brokers", "0"}, R"(devbroker: bad value for --brokers: "0")"},
      {__LINE__, {"--forward"}, "devbroker: missing value for --forward"},
      {__LINE__, {"--topic", "t:x"}, "devbroker: bad partition count in topic t:x"},
      {__LINE__, {"--verbose"}, "devbroker: unknown argument --verbose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {DEVBROKER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Standard error is merged into standard output so that readLine sees the complaint.
    auto broker = ChildProcess::start(argv, ChildProcess::Stderr::toStdout);
    ASSERT_NE(broker, nullptr);
    EXPECT_EQ(broker->readLine(10s), c.firstLine);
    // A malformed topic value ends with status 1, the other bad arguments with 2.
    EXPECT_EQ(broker->wait(10s), c.args[0] == "--topic" ? 1 : 2);
  }
}

}  // namespace
}  // namespace florim
