// Apache Kafka for tests: brokers in KRaft mode (each node broker and controller) run
// from the jars that scripts/kafka-jars fetched, on free loopback ports, with their
// configuration, storage and logs in a folder of the test's own, and stopped by their
// process ids when the cluster goes, also when a test fails.
//
// Every node listens in plain text (the brokers' own traffic and the tests' admin
// work, as the super user ANONYMOUS) and for its controller. With TLS a node also
// listens for SASL (SCRAM-SHA-512) over TLS with a certificate for localhost and
// 127.0.0.1 made at start by a throwaway CA, and on a second such listener with a
// certificate for another host name signed by the same CA; optionally a third on the
// hosted mode's fixed port 9095. The StandardAuthorizer is on and topics are never
// created on first use, so the tests create topics and grant access first.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kafka_reader.h"
#include "ports.h"

namespace florim::test {

// The folder of Kafka's jars, or an error that says how to get them.
// A fresh folder under the test temp folder, removed with this unless a test of the
// suite failed, in which case its path is printed for the broker logs inside.
class TestFolder {
 public:
  explicit TestFolder(const std::string& name) {
    std::string pattern = ::testing::TempDir() + "florim-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TestFolder() {
    if (path_.empty()) return;
    if (::testing::UnitTest::GetInstance()->Passed()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    } else {
      std::printf("kept %s for its broker logs\n", path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct KafkaJars {
  std::string dir, error;
};

// The current Kafka line, or with `previous` the older one.
inline KafkaJars findKafkaJars(bool previous = false) {
  std::vector<std::string> argv = {KAFKA_JARS_SCRIPT, "--find"};
  if (previous) argv.push_back("--previous");
  const RunResult r = run(argv, {}, std::chrono::seconds(10));
  KafkaJars jars;
  if (r.status == 0 && !r.out.empty()) {
    jars.dir = r.out.substr(0, r.out.find('\n'));
    return jars;
  }
  // The script's own complaint names the folder and says to run it.
  jars.error = !r.err.empty() ? r.err.substr(0, r.err.find('\n'))
                              : "cannot run " KAFKA_JARS_SCRIPT " (" + r.error +
                                    "): run scripts/kafka-jars to fetch Apache Kafka's jars";
  return jars;
}

// A SCRAM-SHA-512 user, made when the storage is formatted.
struct KafkaUser {
  std::string name, password;
};

// The super user of the TLS listeners, for the admin tools and for reading records back.
inline const KafkaUser kKafkaAdmin{"admin", "admin-secret"};

struct KafkaOptions {
  int nodes = 1;
  bool tls = false;           // the SASL-over-TLS listeners and their certificates
  bool hostedPort = false;    // with tls: one more such listener on 127.0.0.1:9095
  std::vector<KafkaUser> users;  // besides kKafkaAdmin
  bool previous = false;         // the older Kafka line (scripts/kafka-jars --previous)
};

// A topic to create: name, partitions, replicas and topic settings.
struct KafkaTopic {
  KafkaTopic(std::string name, int partitions = 1, int replicas = 1,
             std::map<std::string, std::string> configs = {})
      : name(std::move(name)), partitions(partitions), replicas(replicas),
        configs(std::move(configs)) {}
  std::string name;
  int partitions;
  int replicas;
  std::map<std::string, std::string> configs;
};

namespace kafka_detail {

inline bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Why 127.0.0.1:port cannot be listened on, or empty when it can.
inline std::string cannotListen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
    why = std::strerror(errno);
  ::close(fd);
  return why;
}

// A cluster id in Kafka's form: 16 random bytes in unpadded URL-safe base64.
inline std::string clusterId() {
  unsigned char bytes[16] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::read(fd, bytes, sizeof bytes);
    ::close(fd);
  }
  bytes[0] |= 1;  // never the all-zero id, which Kafka reserves
  // and never one that starts with "-" or "_": the storage tool takes "-..." for an option
  bytes[0] &= 0x7f;
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0, have = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 6) {
      out += digits[(bits >> (have - 6)) & 63];
      have -= 6;
    }
  }
  if (have > 0) out += digits[(bits << (6 - have)) & 63];
  return out;
}

struct RdKafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using Client = std::unique_ptr<rd_kafka_t, RdKafkaDeleter>;

}  // namespace kafka_detail

class KafkaCluster {
 public:
  // Makes the folder's certificates and configuration, formats every node's storage and
  // starts the nodes; error() then says why the cluster is not up, if it is not.
  KafkaCluster(std::string dir, KafkaOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {
    if (!options_.tls) options_.hostedPort = false;
    const KafkaJars jars = findKafkaJars(options_.previous);
    if (!jars.error.empty()) {
      error_ = jars.error;
      return;
    }
    jarsDir_ = jars.dir;
    classpath_ = jars.dir + "/*";
    std::filesystem::create_directories(dir_);
    if (options_.hostedPort) {
      const std::string why = kafka_detail::cannotListen(9095);
      if (!why.empty()) {
        hostedError_ = "port 9095 on 127.0.0.1, the hosted mode's fixed port, is taken (" + why +
                       "): free it to run this test";
        options_.hostedPort = false;
      }
    }
    if (options_.tls && !makeCertificates()) return;
    writeLogConfigs();
    for (int i = 0; i < options_.nodes; ++i) {
      Node n;
      n.id = i + 1;
      n.internal = freePort();
      n.controller = freePort();
      if (options_.tls) {
        n.secure = freePort();
        n.wrongHost = freePort();
      }
      n.dir = dir_ + "/node" + std::to_string(n.id);
      std::filesystem::create_directories(n.dir);
      nodes_.push_back(std::move(n));
    }
    for (Node& n : nodes_) kafka_detail::writeFile(n.dir + "/server.properties", properties(n));
    if (!format()) return;
    for (Node& n : nodes_)
      if (!launch(n)) return;
    for (Node& n : nodes_)
      if (!waitUp(n, std::chrono::seconds(60))) return;
  }

  // Stops every node at once: SIGTERM, and SIGKILL for those still running 5 s later
  // (a node that waits for a quorum of controllers that are stopping too).
  ~KafkaCluster() {
    for (Node& n : nodes_)
      if (n.pid > 0) ::kill(n.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (Node& n : nodes_) {
      if (n.pid <= 0) continue;
      while (::waitpid(n.pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(n.pid, SIGKILL);
          reap(n.pid);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      n.pid = -1;
    }
  }

  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;

  // Why the cluster is not up; empty when it is.
  const std::string& error() const { return error_; }
  // Why the listener on port 9095 was not made, when it was asked for; else empty.
  const std::string& hostedError() const { return hostedError_; }
  const std::string& dir() const { return dir_; }
  int nodes() const { return static_cast<int>(nodes_.size()); }

  // The plain-text listeners of every node, for bootstrap.servers.
  std::string bootstrap() const {
    std::string out;
    for (const Node& n : nodes_) out += (out.empty() ? "" : ",") + address(n.internal);
    return out;
  }
  std::string bootstrap(int id) const { return address(node(id).internal); }
  // The SASL-over-TLS listener of the first node, by the certificate's host name.
  std::string secureBootstrap() const { return "localhost:" + std::to_string(nodes_[0].secure); }
  // The listener whose certificate names another host.
  std::string wrongHostBootstrap() const {
    return "localhost:" + std::to_string(nodes_[0].wrongHost);
  }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // A CA that signed none of the brokers' certificates.
  std::string foreignCaFile() const { return dir_ + "/foreign-ca.pem"; }

  // Runs one of Kafka's command-line tools (a main class of the jars) with `args`; the
  // tool's output and its error output, both in `out`.
  RunResult tool(const std::string& mainClass, const std::vector<std::string>& args,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::vector<std::string> argv = java(false);
    argv.push_back(mainClass);
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run(argv, {}, limit);
    r.out += r.err;
    return r;
  }

  // The main class of Kafka's ACL tool, which moved in Kafka 4.
  std::string aclCommand() const {
    for (const auto& entry : std::filesystem::directory_iterator(jarsDir_))
      if (entry.path().filename().string().starts_with("kafka_2.13-3."))
        return "kafka.admin.AclCommand";
    return "org.apache.kafka.tools.AclCommand";
  }

  // The client settings of the admin user over TLS, for a tool's --command-config.
  std::string adminConfig() const { return dir_ + "/admin.properties"; }

  // Creates the topics, all in one request of librdkafka's admin interface over the
  // plain-text listener, and waits for the answer; false after a failure added to the
  // test. (Kafka's topic tool would start a JVM per topic.)
  bool createTopics(const std::vector<KafkaTopic>& topics) const {
    char errstr[512];
    const kafka_detail::Client admin = client(RD_KAFKA_PRODUCER);
    if (!admin) return false;
    std::vector<rd_kafka_NewTopic_t*> requests;
    for (const KafkaTopic& t : topics) {
      rd_kafka_NewTopic_t* nt =
          rd_kafka_NewTopic_new(t.name.c_str(), t.partitions, t.replicas, errstr, sizeof errstr);
      if (!nt) {
        ADD_FAILURE() << "topic " << t.name << ": " << errstr;
        rd_kafka_NewTopic_destroy_array(requests.data(), requests.size());
        return false;
      }
      for (const auto& [key, value] : t.configs)
        rd_kafka_NewTopic_set_config(nt, key.c_str(), value.c_str());
      requests.push_back(nt);
    }
    const bool ok = adminAnswered(
        admin.get(), "creating the topics",
        [&](rd_kafka_queue_t* queue) {
          rd_kafka_CreateTopics(admin.get(), requests.data(), requests.size(), nullptr, queue);
        },
        [](rd_kafka_event_t* ev, std::size_t* n) {
          return rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), n);
        });
    rd_kafka_NewTopic_destroy_array(requests.data(), requests.size());
    return ok;
  }

  // Gives `topic` `total` partitions in all (librdkafka's admin interface, as for
  // createTopics); false after a failure added to the test.
  bool addPartitions(const std::string& topic, int total) const {
    char errstr[512];
    const kafka_detail::Client admin = client(RD_KAFKA_PRODUCER);
    if (!admin) return false;
    rd_kafka_NewPartitions_t* np =
        rd_kafka_NewPartitions_new(topic.c_str(), static_cast<std::size_t>(total), errstr,
                                   sizeof errstr);
    if (!np) {
      ADD_FAILURE() << "partitions of " << topic << ": " << errstr;
      return false;
    }
    const bool ok = adminAnswered(
        admin.get(), "adding partitions",
        [&](rd_kafka_queue_t* queue) {
          rd_kafka_CreatePartitions(admin.get(), &np, 1, nullptr, queue);
        },
        [](rd_kafka_event_t* ev, std::size_t* n) {
          return rd_kafka_CreatePartitions_result_topics(
              rd_kafka_event_CreatePartitions_result(ev), n);
        });
    rd_kafka_NewPartitions_destroy(np);
    return ok;
  }

  // Stops node `id` with `sig` (SIGTERM: then SIGKILL after 15 s) and reaps it.
  void kill(int id, int sig) {
    Node& n = node(id);
    if (n.pid <= 0) return;
    ::kill(n.pid, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int status = 0;
    while (::waitpid(n.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(n.pid, SIGKILL);
        reap(n.pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    n.pid = -1;
  }

  // Starts node `id` again on its storage, and waits until it answers.
  bool restart(int id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Node& n = node(id);
    return launch(n) && waitUp(n, limit);
  }

  pid_t pid(int id) { return node(id).pid; }

  // The node that leads a partition, from the metadata that node `askId` gives; -1
  // when none does.
  int leader(const std::string& topic, int partition, int askId = 1) const {
    const RunResult r = run({"kcat", "-L", "-b", bootstrap(askId), "-t", topic, "-m", "5"}, {},
                            std::chrono::seconds(10));
    const std::string want = "partition " + std::to_string(partition) + ", leader ";
    const std::size_t at = r.out.find(want);
    if (at == std::string::npos) return -1;
    return std::atoi(r.out.c_str() + at + want.size());
  }

  // The sum of the topic's partitions' end offsets: every record it ever took; -1
  // after a failure added to the test.
  long endOffsets(const std::string& topic, int partitions) const {
    const kafka_detail::Client consumer = client(RD_KAFKA_CONSUMER);
    if (!consumer) return -1;
    long sum = 0;
    for (int p = 0; p < partitions; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
              consumer.get(), topic.c_str(), p, &low, &high, 10000)) {
        ADD_FAILURE() << topic << " partition " << p << ": " << rd_kafka_err2str(err);
        return -1;
      }
      sum += high;
    }
    return sum;
  }

  // Every record of the topic, read from the beginning to its end over the plain-text
  // listeners or, with a user, over TLS with SCRAM. Adds a failure when the topic cannot
  // be read to its end in time.
  std::vector<std::string> consume(const std::string& topic,
                                   const std::optional<KafkaUser>& user = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> settings = {
        {"bootstrap.servers", user ? secureBootstrap() : bootstrap()}};
    if (user) {
      settings.insert(settings.end(), {{"security.protocol", "sasl_ssl"},
                                       {"sasl.mechanism", "SCRAM-SHA-512"},
                                       {"sasl.username", user->name},
                                       {"sasl.password", user->password},
                                       {"ssl.ca.location", caFile()}});
    }
    const TopicRead read = readTopic(settings, topic, std::chrono::seconds(60));
    if (!read.error.empty()) ADD_FAILURE() << "cannot read " << topic << ": " << read.error;
    std::vector<std::string> out;
    for (const ReadRecord& r : read.records) out.push_back(r.value);
    return out;
  }

 private:
  struct Node {
    int id = 0;
    uint16_t internal = 0, controller = 0, secure = 0, wrongHost = 0;
    std::string dir;
    pid_t pid = -1;
  };

  static std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  Node& node(int id) { return nodes_.at(static_cast<std::size_t>(id - 1)); }
  const Node& node(int id) const { return nodes_.at(static_cast<std::size_t>(id - 1)); }

  // A librdkafka client of the plain-text listeners that logs only errors; empty after a
  // failure added to the test.
  // Makes an admin request with `ask`, which answers on the queue it is given, and waits
  // up to 30 s for the answer; false after a failure added to the test: no answer, an
  // error of the request, or one of a topic of `topicsOf` the answer.
  template <class Ask, class TopicsOf>
  static bool adminAnswered(rd_kafka_t* admin, const char* what, Ask&& ask, TopicsOf&& topicsOf) {
    rd_kafka_queue_t* queue = rd_kafka_queue_new(admin);
    ask(queue);
    rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, 30000);
    bool ok = ev != nullptr;
    if (!ev) ADD_FAILURE() << what << ": no answer within 30 s";
    if (ev && rd_kafka_event_error(ev)) {
      ADD_FAILURE() << what << ": " << rd_kafka_event_error_string(ev);
      ok = false;
    }
    if (ev && ok) {
      std::size_t n = 0;
      const rd_kafka_topic_result_t** results = topicsOf(ev, &n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!rd_kafka_topic_result_error(results[i])) continue;
        ADD_FAILURE() << what << ", topic " << rd_kafka_topic_result_name(results[i]) << ": "
                      << rd_kafka_topic_result_error_string(results[i]);
        ok = false;
      }
    }
    if (ev) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(queue);
    return ok;
  }

  kafka_detail::Client client(rd_kafka_type_t type) const {
    char errstr[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap().c_str(), errstr, sizeof errstr) !=
            RD_KAFKA_CONF_OK ||
        rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      ADD_FAILURE() << errstr;
      return nullptr;
    }
    kafka_detail::Client rk(rd_kafka_new(type, conf, errstr, sizeof errstr));
    if (!rk) {
      rd_kafka_conf_destroy(conf);  // taken only by a client that was made
      ADD_FAILURE() << errstr;
    }
    return rk;
  }

  // The JVM's command line up to the main class: a small heap and a quick start.
  std::vector<std::string> java(bool broker) const {
    return {"java",
            broker ? "-Xmx384m" : "-Xmx128m",
            "-Xms64m",
            "-XX:+UseSerialGC",
            "-XX:TieredStopAtLevel=1",
            "-Xshare:auto",
            "-Djava.awt.headless=true",
            "-Dlog4j2.configurationFile=" + dir_ + (broker ? "/log4j2.properties" : "/tool-log4j2.properties"),
            "-Dlog4j.configuration=file:" + dir_ + (broker ? "/log4j.properties" : "/tool-log4j.properties"),
            "-cp",
            classpath_};
  }

  // Broker logs to server.log in each node's folder (log4j 2 for Kafka 4, log4j 1 for
  // older ones); the tools' warnings to their standard error.
  void writeLogConfigs() const {
    kafka_detail::writeFile(dir_ + "/log4j2.properties",
                            "rootLogger.level=INFO\n"
                            "rootLogger.appenderRef.f.ref=F\n"
                            "appender.f.type=File\n"
                            "appender.f.name=F\n"
                            "appender.f.fileName=${sys:kafka.logs.dir}/server.log\n"
                            "appender.f.layout.type=PatternLayout\n"
                            "appender.f.layout.pattern=[%d] %p %m (%c)%n\n");
    kafka_detail::writeFile(dir_ + "/log4j.properties",
                            "log4j.rootLogger=INFO, F\n"
                            "log4j.appender.F=org.apache.log4j.FileAppender\n"
                            "log4j.appender.F.File=${kafka.logs.dir}/server.log\n"
                            "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                            "log4j.appender.F.layout.ConversionPattern=[%d] %p %m (%c)%n\n");
    kafka_detail::writeFile(dir_ + "/tool-log4j2.properties",
                            "rootLogger.level=ERROR\n"
                            "rootLogger.appenderRef.c.ref=C\n"
                            "appender.c.type=Console\n"
                            "appender.c.name=C\n"
                            "appender.c.target=SYSTEM_ERR\n"
                            "appender.c.layout.type=PatternLayout\n"
                            "appender.c.layout.pattern=%p %m%n\n");
    kafka_detail::writeFile(dir_ + "/tool-log4j.properties",
                            "log4j.rootLogger=ERROR, C\n"
                            "log4j.appender.C=org.apache.log4j.ConsoleAppender\n"
                            "log4j.appender.C.Target=System.err\n"
                            "log4j.appender.C.layout=org.apache.log4j.PatternLayout\n"
                            "log4j.appender.C.layout.ConversionPattern=%p %m%n\n");
  }

  // A throwaway CA, the brokers' key and certificates signed by it (one for localhost
  // and 127.0.0.1, one for another host), a foreign CA, and the admin client's settings.
  bool makeCertificates() {
    const std::string& d = dir_;
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key",
         "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=florim test CA"},
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
         d + "/foreign-ca.key", "-out", d + "/foreign-ca.pem", "-days", "2", "-subj",
         "/CN=florim test CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
         d + "/server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
         d + "/server.ext"},
        {"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca.key", "-CAcreateserial", "-out", d + "/elsewhere.pem", "-days", "2",
         "-extfile", d + "/elsewhere.ext"},
        {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/server.key", "-out",
         d + "/server.pk8"},
    };
    kafka_detail::writeFile(d + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    kafka_detail::writeFile(d + "/elsewhere.ext", "subjectAltName=DNS:elsewhere.invalid\n");
    for (const auto& step : steps) {
      const RunResult r = run(step, {}, std::chrono::seconds(30));
      if (r.status != 0) {
        error_ = "openssl " + step[1] + " failed: " + r.err + r.error;
        return false;
      }
    }
    const std::string key = kafka_detail::readFile(d + "/server.pk8");
    kafka_detail::writeFile(d + "/keystore.pem", key + kafka_detail::readFile(d + "/server.pem"));
    kafka_detail::writeFile(d + "/elsewhere-keystore.pem",
                            key + kafka_detail::readFile(d + "/elsewhere.pem"));
    kafka_detail::writeFile(
        adminConfig(),
        "security.protocol=SASL_SSL\n"
        "sasl.mechanism=SCRAM-SHA-512\n"
        "sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required "
        "username=\"" + kKafkaAdmin.name + "\" password=\"" + kKafkaAdmin.password + "\";\n"
        "ssl.truststore.type=PEM\n"
        "ssl.truststore.location=" + caFile() + "\n");
    return true;
  }

  std::string properties(const Node& n) const {
    std::string voters;
    for (const Node& v : nodes_)
      voters += (voters.empty() ? "" : ",") + std::to_string(v.id) + "@" + address(v.controller);
    std::string listeners = "INTERNAL://" + address(n.internal) +
                            ",CONTROLLER://" + address(n.controller);
    std::string advertised = "INTERNAL://" + address(n.internal);
    std::string protocols = "INTERNAL:PLAINTEXT,CONTROLLER:PLAINTEXT";
    std::string p;
    const auto saslListener = [&](const std::string& name, uint16_t port,
                                  const std::string& keystore) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      listeners += "," + name + "://" + address(port);
      advertised += "," + name + "://localhost:" + std::to_string(port);
      protocols += "," + name + ":SASL_SSL";
      p += "listener.name." + lower +
           ".scram-sha-512.sasl.jaas.config="
           "org.apache.kafka.common.security.scram.ScramLoginModule required;\n";
      p += "listener.name." + lower + ".ssl.keystore.type=PEM\n";
      p += "listener.name." + lower + ".ssl.keystore.location=" + keystore + "\n";
    };
    if (options_.tls) {
      saslListener("SECURE", n.secure, dir_ + "/keystore.pem");
      saslListener("WRONGHOST", n.wrongHost, dir_ + "/elsewhere-keystore.pem");
      if (options_.hostedPort && n.id == 1) saslListener("HOSTED", 9095, dir_ + "/keystore.pem");
    }
    const int replicas = std::min(3, static_cast<int>(nodes_.size()));
    p += "process.roles=broker,controller\n"
         "node.id=" + std::to_string(n.id) + "\n"
         "controller.quorum.voters=" + voters + "\n"
         "listeners=" + listeners + "\n"
         "advertised.listeners=" + advertised + "\n"
         "listener.security.protocol.map=" + protocols + "\n"
         "inter.broker.listener.name=INTERNAL\n"
         "controller.listener.names=CONTROLLER\n"
         "sasl.enabled.mechanisms=SCRAM-SHA-512\n"
         "authorizer.class.name=org.apache.kafka.metadata.authorizer.StandardAuthorizer\n"
         "super.users=User:ANONYMOUS;User:" + kKafkaAdmin.name + "\n"
         "allow.everyone.if.no.acl.found=false\n"
         "auto.create.topics.enable=false\n"
         "log.dirs=" + n.dir + "/data\n"
         "num.partitions=1\n"
         "offsets.topic.replication.factor=" + std::to_string(replicas) + "\n"
         "offsets.topic.num.partitions=1\n"
         "transaction.state.log.replication.factor=" + std::to_string(replicas) + "\n"
         "transaction.state.log.min.isr=1\n"
         "group.initial.rebalance.delay.ms=0\n"
         "unclean.leader.election.enable=false\n"
         // A node that is gone loses its partitions after 3 s, not Kafka's 9 s.
         "broker.session.timeout.ms=3000\n"
         "broker.heartbeat.interval.ms=500\n";
    return p;
  }

  // Formats every node's storage with one cluster id, the SCRAM users made there.
  bool format() {
    const std::string id = kafka_detail::clusterId();
    std::vector<std::thread> threads;
    std::vector<RunResult> results(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      threads.emplace_back([&, i] {
        std::vector<std::string> args = {"format", "-t", id, "-c",
                                         nodes_[i].dir + "/server.properties"};
        std::vector<KafkaUser> users = options_.users;
        users.push_back(kKafkaAdmin);
        for (const KafkaUser& u : users) {
          args.push_back("--add-scram");
          args.push_back("SCRAM-SHA-512=[name=" + u.name + ",password=" + u.password + "]");
        }
        results[i] = tool("kafka.tools.StorageTool", args);
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (results[i].status == 0) continue;
      error_ = "formatting node " + std::to_string(nodes_[i].id) + "'s storage failed:\n" +
               results[i].out + results[i].error;
      return false;
    }
    return true;
  }

  // Starts the node's JVM, its output appended to stdout.log in its folder. The kernel
  // kills it when the thread that started it ends, so that a test killed on its timeout
  // leaves no broker behind.
  bool launch(Node& n) {
    std::vector<std::string> argv = java(true);
    argv.insert(argv.begin() + 1, "-Dkafka.logs.dir=" + n.dir);
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    argv.push_back("kafka.Kafka");
    argv.push_back(n.dir + "/server.properties");
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = n.dir + "/stdout.log";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawnp(&n.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      n.pid = -1;
      error_ = std::string("cannot start java: ") + std::strerror(rc);
      return false;
    }
    return true;
  }

  // Waits until the node answers a metadata request on its plain-text listener and
  // names itself among the brokers.
  bool waitUp(Node& n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string self = "broker " + std::to_string(n.id) + " at ";
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
        n.pid = -1;
        error_ = "node " + std::to_string(n.id) + " ended at start; its log:\n" + tail(n);
        return false;
      }
      if (kafka_detail::accepts(n.internal)) {
        const RunResult r = run({"kcat", "-L", "-b", address(n.internal), "-m", "2"}, {},
                                std::chrono::seconds(5));
        if (r.status == 0 && r.out.find(self) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    error_ = "node " + std::to_string(n.id) + " did not answer within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
             " s; its log:\n" + tail(n);
    return false;
  }

  std::string tail(const Node& n) const {
    std::string text = kafka_detail::readFile(n.dir + "/stdout.log") +
                       kafka_detail::readFile(n.dir + "/server.log");
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

  std::string dir_;
  KafkaOptions options_;
  std::string jarsDir_, classpath_;
  std::string error_, hostedError_;
  std::vector<Node> nodes_;
};

}  // namespace florim::test
