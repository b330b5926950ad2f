// Priority prefixes for lines that go to the journal's stream.
#include "log/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "log/logger.h"

namespace florim::log {
namespace {

// Reads one decimal field of JOURNAL_STREAM; it must be digits and nothing else.
bool parseField(std::string_view text, unsigned long long& value) {
  // from_chars stops at the first character that is not a digit, so comparing `end` with the end
  // of the text turns away "12x"; a number too large for the type comes back as an error in `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool isJournalStream(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  std::string_view stream = env;
  std::size_t colon = stream.find(':');
  unsigned long long device = 0, inode = 0;
  // The check for a missing colon must come first: npos + 1 wraps to 0, and the whole text would
  // then be read as the inode.
  if (colon == std::string_view::npos || !parseField(stream.substr(0, colon), device) ||
      !parseField(stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  // The variable alone proves nothing, since a process inherits it even when its output was
  // redirected to a file. Only a descriptor with the same device and inode is that stream.
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

std::string withPriority(SyslogSeverity severity, std::string_view text) {
  // One character holds the severity, so it must be 0 to 9. The array has no terminating NUL and
  // its size is exactly 3.
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(severity)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof prefix);
  // Each pass takes one line with its newline, or the unterminated rest. With severity 3, "a\nb"
  // becomes "<3>a\n<3>b"; empty text stays empty.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.append(prefix, sizeof prefix);
    out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

void writeAtPriority(int fd, SyslogSeverity severity, std::string_view text) {
  if (isJournalStream(fd)) {
    writeAll(fd, withPriority(severity, text));
  } else {
    writeAll(fd, text);
  }
}

}  // namespace florim::log
