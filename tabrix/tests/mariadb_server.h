// A throwaway MariaDB server for tests: a fresh data directory under a temporary
// directory, listening on a free port of 127.0.0.1 only, stopped by its pid.
//
// One server per test binary:
//   static const auto* const env =
//       ::testing::AddGlobalTestEnvironment(new tabrix::testing::MariadbEnvironment);
//   ...
//   auto& server = tabrix::testing::MariadbEnvironment::server();
//   ASSERT_TRUE(server.admin("CREATE USER u@'%' IDENTIFIED BY 'pw'").ok());
//   db::Config config = server.config("u", "pw");
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/config.h"
#include "db/mysql_handles.h"
#include "internal/error.h"

namespace tabrix::testing {

class MariadbServer {
  struct Private {
    explicit Private() = default;
  };

 public:
  struct Options {
    // Extra server options, e.g. "--plugin-load-add=...".
    std::vector<std::string> serverArgs;
  };

  // Installs a data directory and starts the server; returns once it accepts
  // connections, or an error with the tail of its log.
  static Result<std::unique_ptr<MariadbServer>> start(Options options = {}) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tabrix-mariadb-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return Error{"mkdtemp failed"};
    auto server = std::make_unique<MariadbServer>(Private{}, pattern);

    const std::string data = server->dir_ + "/data";
    // A starting server deletes every "#sql" file in its temporary directory, which
    // would pull the temporary tables from under a server started beside it.
    std::error_code mkdirError;
    std::filesystem::create_directory(server->tmpDir(), mkdirError);
    if (mkdirError) return Error{"cannot make " + server->tmpDir() + ": " + mkdirError.message()};
    const std::vector<std::string> install = {"mariadb-install-db",
                                              "--no-defaults",
                                              "--datadir=" + data,
                                              "--tmpdir=" + server->tmpDir(),
                                              "--auth-root-authentication-method=normal",
                                              "--user=root",
                                              "--skip-test-db",
                                              "--skip-name-resolve",
                                              "--innodb-log-file-size=8M",
                                              "--innodb-buffer-pool-size=16M"};
    auto installed = run(install, server->dir_ + "/install.log", std::chrono::seconds(90));
    if (!installed) return installed.error();

    // A free port can be taken by someone else before the server binds it: try again.
    std::string lastError;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto started = server->launch(options);
      if (started) return server;
      lastError = started.error().text;
    }
    return Error{lastError};
  }

  MariadbServer(Private, std::string dir) : dir_(std::move(dir)) {}
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;

  ~MariadbServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string tmpDir() const { return dir_ + "/tmp"; }
  std::string generalLogPath() const { return dir_ + "/general.log"; }
  std::string socketPath() const { return dir_ + "/mysqld.sock"; }

  // Settings for our client to reach this server over TCP.
  db::Config config(std::string user, std::string password) const {
    db::Config c;
    c.host = "127.0.0.1";
    c.port = port_;
    c.user = std::move(user);
    c.password = std::move(password);
    return c;
  }

  // Runs one statement as root over the Unix socket, outside the code under test.
  Status admin(std::string_view sql) const {
    auto rows = adminQuery(sql);
    if (!rows) return rows.error();
    return {};
  }

  // Runs one statement as root and returns its rows, NULL as "NULL".
  Result<std::vector<std::vector<std::string>>> adminQuery(std::string_view sql) const {
    db::Mysql m(mysql_init(nullptr));
    const unsigned timeout = 5;
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (!mysql_real_connect(m.get(), nullptr, "root", "", nullptr, 0, socketPath().c_str(), 0)) {
      return Error{mysql_error(m.get())};
    }
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) return Error{mysql_error(m.get())};
    std::vector<std::vector<std::string>> out;
    db::MysqlResult res(mysql_store_result(m.get()));
    if (!res) {
      if (mysql_field_count(m.get()) != 0) return Error{mysql_error(m.get())};
      return out;
    }
    const unsigned n = mysql_num_fields(res.get());
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      auto& r = out.emplace_back();
      for (unsigned i = 0; i < n; ++i)
        r.emplace_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
    }
    return out;
  }

  // The general log, which records every statement the server received.
  std::string generalLog() const {
    std::ifstream in(generalLogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Starts argv with its output in log. The child gets SIGTERM if this process
  // dies first, so a crashed test leaves no server behind.
  static Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return Error{std::string("fork failed: ") + std::strerror(errno)};
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for pid up to the limit; the exit status, or nothing if still running.
  static std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static Status run(const std::vector<std::string>& argv, const std::string& log,
                    std::chrono::milliseconds limit) {
    auto pid = spawn(argv, log);
    if (!pid) return pid.error();
    auto status = waitFor(*pid, limit);
    if (!status) {
      kill(*pid, SIGKILL);
      waitpid(*pid, nullptr, 0);
      return Error{argv[0] + " timed out; see " + log};
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return Error{argv[0] + " failed: " + tail(log)};
    }
    return {};
  }

  static std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  static Result<int> freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return Error{"socket failed"};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close(fd);
    if (!ok) return Error{"cannot find a free port"};
    return ntohs(addr.sin_port);
  }

  Status launch(const Options& options) {
    auto port = freePort();
    if (!port) return port.error();
    port_ = *port;
    const std::string log = dir_ + "/error.log";
    std::filesystem::remove(log);
    std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + dir_ + "/data",
                                     "--tmpdir=" + tmpDir(),
                                     "--socket=" + socketPath(),
                                     "--pid-file=" + dir_ + "/mysqld.pid",
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--skip-networking=0",
                                     "--user=root",
                                     "--skip-name-resolve",
                                     "--innodb-log-file-size=8M",
                                     "--innodb-buffer-pool-size=16M",
                                     "--general-log=1",
                                     "--general-log-file=" + generalLogPath(),
                                     "--log-error=" + log};
    if (access(argv[0].c_str(), X_OK) != 0) argv[0] = "mariadbd";
    argv.insert(argv.end(), options.serverArgs.begin(), options.serverArgs.end());
    auto pid = spawn(argv, dir_ + "/server.out");
    if (!pid) return pid.error();
    pid_ = *pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitFor(pid_, std::chrono::milliseconds(0))) {
        pid_ = 0;
        return Error{"mariadbd exited: " + tail(log)};
      }
      if (access(socketPath().c_str(), F_OK) == 0 && admin("SELECT 1").ok()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return Error{"mariadbd not ready within 60 s: " + tail(log)};
  }

  // The data directory is thrown away, so there is nothing to shut down cleanly.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// Starts one server for the whole test binary and stops it at the end.
class MariadbEnvironment : public ::testing::Environment {
 public:
  explicit MariadbEnvironment(MariadbServer::Options options = {}) : options_(std::move(options)) {}

  void SetUp() override {
    auto started = MariadbServer::start(options_);
    ASSERT_TRUE(started.ok()) << started.error().text;
    server_ = std::move(*started);
    current() = server_.get();
  }

  void TearDown() override {
    current() = nullptr;
    server_.reset();
  }

  static MariadbServer& server() {
    if (!current()) {
      ADD_FAILURE() << "no test server: register MariadbEnvironment";
      std::abort();
    }
    return *current();
  }

 private:
  static MariadbServer*& current() {
    static MariadbServer* server = nullptr;
    return server;
  }

  MariadbServer::Options options_;
  std::unique_ptr<MariadbServer> server_;
};

}  // namespace tabrix::testing
