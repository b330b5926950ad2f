// The trace sinks: one that drops events, one that writes JSON lines to standard error.
#include "trace/sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tabrix::trace {

namespace {

// Writes all of s to fd, retrying short writes and interruptions. Trace output
// is best effort, so any other failure just stops the write.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void QuietSink(const Event&) {}

void StdErrSink(const Event& e) {
  Result<std::string> json = Marshal(e);
  const std::string line = json ? std::move(json.value())
                                : fmt::format("> error marshalling event: {}\n", json.error().text);
  WriteAll(STDERR_FILENO, line);
  WriteAll(STDERR_FILENO, "\n");
}

}  // namespace tabrix::trace
