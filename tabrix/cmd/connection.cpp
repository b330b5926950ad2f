// Connection flags, the password file and opening the database handle.
#include "cmd/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "trace/context.h"

namespace tabrix::cmd {
namespace {

// "open /etc/pw: no such file or directory"
Error fileError(std::string_view op, const std::string& path, int err) {
  // Only the first letter is lowered, so that the system's text reads on after the colon. The
  // caller passes errno as a value, which keeps it from being changed by the calls made here.
  std::string cause = std::strerror(err);
  if (!cause.empty())
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error{fmt::format("{} {}: {}", op, path, cause)};
}

Result<std::string> readFile(const std::string& path) {
  // Closes the descriptor on each way out of the function, errors included.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fileError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    // A read of 0 bytes marks the end of the file, so an empty file gives an empty string and no
    // error.
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

void ConnectionArgs::Flags(Command& cmd) {
  FlagSet& f = cmd.PersistentFlags();
  // Registering a flag also writes its default into the field at once, so values set before this
  // call are lost; Timeout is left alone. Host uses -H because Command has already registered -h
  // for help, and a clash is treated as fatal.
  f.String(&Host, "host", 'H', "localhost", "Host to connect to");
  f.String(&Password, "password", 'P', "", "Password to connect with");
  f.Int64(&Port, "port", 'p', 3306, "Port to connect to");
  f.String(&User, "user", 'u', "root", "Username to connect with");
  f.String(&PasswordFile, "password-file", 0, "", "File to read password from");
}

void WriteJson(internal::JsonWriter& w, const ConnectionArgs& args) {
  w.BeginObject();
  w.Key("Host");
  w.String(args.Host);
  w.Key("User");
  w.String(args.User);
  w.Key("Port");
  w.Int(args.Port);
  w.Key("PasswordFile");
  w.String(args.PasswordFile);
  w.Key("Timeout");
  if (args.Timeout) {
    w.Int(args.Timeout->count());
  } else {
    w.Null();
  }
  w.EndObject();
}

Result<std::string> resolvePassword(const ConnectionArgs& args) {
  // With neither setting given, the result is an empty password.
  if (args.PasswordFile.empty()) return args.Password;
  if (!args.Password.empty()) {
    return Error{"Cannot pass both password and password file arguments"};
  }
  Result<std::string> content = readFile(args.PasswordFile);
  if (!content) return content.error();
  // Exactly one newline goes: a file written by echo still gives its password,
  // while a carriage return or a second newline stays part of it.
  if (!content->empty() && content->back() == '\n') content->pop_back();
  return content;
}

Result<db::Database> ConnectionArgs::Connect(const RequestContext& ctx) const {
  // The event comes before the password is worked out, so it is traced even when the password file
  // cannot be read.
  trace::Trace(ctx, trace::Event{"database-connecting", *this, nullptr});
  db::Config config;
  config.host = Host;
  config.port = Port;
  config.user = User;
  config.connectTimeout = Timeout;
  Result<std::string> password = resolvePassword(*this);
  if (!password) return password.error();
  config.password = std::move(*password);
  return db::Database::Open(std::move(config));
}

}  // namespace tabrix::cmd
