// One server connection: settings, login, liveness, prepared statements.
#include "db/conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace tabrix::db {
namespace {

// Statements cached per connection; the program uses a handful of fixed texts,
// the cap only keeps a caller with ever-new texts from filling the server.
constexpr std::size_t kMaxStatements = 32;

constexpr unsigned long kMaxPacket = 4 * 1024 * 1024;

// Every method the connector offers except clear-text and old-style passwords.
constexpr const char* kAllowedAuth =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";

Status checkText(std::string_view what, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    return Error{fmt::format("The {} holds a NUL byte, which the client cannot send", what)};
  }
  return {};
}

template <class T>
Status setOption(MYSQL* mysql, mysql_option option, std::string_view name, const T* value) {
  if (mysql_optionsv(mysql, option, value) != 0) {
    return Error{fmt::format("Client setting {} rejected: {}", name, mysql_error(mysql))};
  }
  return {};
}

}  // namespace

bool isLostConnection(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST;
}

Error clientError(unsigned code, const char* message) {
  if (code != CR_PLUGIN_NOT_ALLOWED) return Error{message};
  // The connector's own text names the method with bytes from the wrong place,
  // and nothing else tells which one the server asked for. Every method it
  // ships and that is not allowed is one of these three.
  return Error{
      "Authentication refused: the server asked for clear-text or old-style password "
      "authentication (mysql_clear_password, dialog or mysql_old_password), which this client "
      "does not allow"};
}

Status Conn::configure(MYSQL* mysql, const Config& config) {
  for (auto [what, value] : {std::pair<std::string_view, const std::string*>{"host", &config.host},
                             {"user name", &config.user},
                             {"password", &config.password}}) {
    if (Status s = checkText(what, *value); !s) return s;
  }
  // Without this the connector would take "localhost" to mean its Unix socket.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const my_bool off = 0;
  const unsigned noLocalFiles = 0;
  Status steps[] = {
      setOption(mysql, MYSQL_OPT_PROTOCOL, "protocol", &protocol),
      // utf8mb4's default collation, utf8mb4_general_ci, goes in the handshake.
      setOption(mysql, MYSQL_SET_CHARSET_NAME, "character set", "utf8mb4"),
      setOption(mysql, MYSQL_OPT_MAX_ALLOWED_PACKET, "largest packet", &kMaxPacket),
      setOption(mysql, MARIADB_OPT_RESTRICTED_AUTH, "authentication methods", kAllowedAuth),
      setOption(mysql, MYSQL_OPT_SSL_ENFORCE, "TLS", &off),
      setOption(mysql, MYSQL_OPT_RECONNECT, "reconnect", &off),
      // A server must not be able to ask for the client's files.
      setOption(mysql, MYSQL_OPT_LOCAL_INFILE, "local files", &noLocalFiles),
  };
  for (Status& s : steps) {
    if (!s) return s;
  }
  if (config.connectTimeout && config.connectTimeout->count() > 0) {
    const auto ns = config.connectTimeout->count();
    const long long seconds = ns / 1'000'000'000 + (ns % 1'000'000'000 != 0);
    const unsigned timeout = seconds > 0xffffffffLL ? 0xffffffffU : static_cast<unsigned>(seconds);
    if (Status s = setOption(mysql, MYSQL_OPT_CONNECT_TIMEOUT, "connect timeout", &timeout); !s) {
      return s;
    }
  }
  return {};
}

Result<std::unique_ptr<Conn>> Conn::open(const Config& config) {
  // The connector silently turns port 0 into its default and wraps larger
  // numbers, which would reach some other server.
  if (config.port < 1 || config.port > 65535) {
    return Error{fmt::format("Cannot connect to {}:{}: the port must be between 1 and 65535",
                             config.host, config.port)};
  }
  Mysql mysql(mysql_init(nullptr));
  if (!mysql) return Error{"Cannot connect: the client is out of memory"};
  if (Status s = configure(mysql.get(), config); !s) return s.error();
  if (!mysql_real_connect(mysql.get(), config.host.c_str(), config.user.c_str(),
                          config.password.c_str(), nullptr, static_cast<unsigned>(config.port),
                          nullptr, 0)) {
    return clientError(mysql_errno(mysql.get()), mysql_error(mysql.get()));
  }
  return std::make_unique<Conn>(Private{}, std::move(mysql));
}

bool Conn::alive() const {
  const my_socket fd = mysql_get_socket(mysql_.get());
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  char byte;
  const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<MYSQL_STMT*> Conn::prepared(const std::string& text) {
  if (auto it = statements_.find(text); it != statements_.end()) return it->second.get();
  if (statements_.size() >= kMaxStatements) statements_.erase(statements_.begin());
  MysqlStmt stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return fail();
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) return fail(stmt.get());
  return statements_.emplace(text, std::move(stmt)).first->second.get();
}

Error Conn::record(unsigned code, const char* message) {
  lastErrno_ = code;
  if (code == 0 || *message == '\0') {
    broken_ = true;
    return Error{"The database client failed without saying why"};
  }
  // Client-side codes: 2000-2999 from the classic client, 5000-5999 from this one.
  if ((code >= 2000 && code < 3000) || (code >= 5000 && code < 6000)) broken_ = true;
  return clientError(code, message);
}

Error Conn::fail() {
  return record(mysql_errno(mysql_.get()), mysql_error(mysql_.get()));
}

Error Conn::fail(MYSQL_STMT* stmt) {
  // Some errors met while fetching a statement's rows stay on the connection.
  if (mysql_stmt_errno(stmt) == 0) return fail();
  return record(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
}

}  // namespace tabrix::db
