// Formatting of single log lines.
#include "log/log_line.h"

#include <fmt/format.h>

#include "log/json_string.h"
#include "log/log_value.h"

namespace florim::log {
namespace {

// Builds a finished log line from a Record in the text, terminal or JSON form, and makes the time
// and source strings that a Record views. Every form takes its level word from levelName; the text
// form escapes its values through appendValue, the JSON form through appendJsonString. No state is
// kept between calls, but the strings behind a Record must outlive the call that formats it.
int colour(Level level) {
  switch (level) {
    case Level::info:
      return 36;
    case Level::warning:
      return 33;
    case Level::error:
    case Level::fatal:
    case Level::panic:
      return 31;
    case Level::debug:
    case Level::trace:
      return 37;
  }
  return 37;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é", two bytes long, counts as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::panic:
      return "panic";
    case Level::fatal:
      return "fatal";
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "unknown";
}

std::string textLine(const Record& r) {
  std::string out;
  out.reserve(r.msg.size() + 96);
  out += "time=";
  appendValue(out, r.time);
  out += " level=";
  appendValue(out, levelName(r.level));
  if (!r.msg.empty()) {
    out += " msg=";
    appendValue(out, r.msg);
  }
  out += " source=";
  appendValue(out, r.source);
  out += '\n';
  return out;
}

std::string terminalLine(const Record& r, int64_t secondsSinceStart) {
  // Four letters keep the tags one width: "warning" becomes WARN and "panic" PANI. The shift to
  // capitals works because every level name is lower-case ASCII.
  std::string tag(levelName(r.level).substr(0, 4));
  for (char& c : tag) c = static_cast<char>(c - 'a' + 'A');
  int code = colour(r.level);
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}", code, tag, secondsSinceStart, r.msg);
  // Counted in code points, not bytes: a 10-character message gets 34 spaces, one of 44 or more
  // gets none.
  for (std::size_t n = codePoints(r.msg); n < 44; ++n) out += ' ';
  out += ' ';
  out += fmt::format(" \x1b[{}msource\x1b[0m=", code);
  appendValue(out, r.source);
  out += '\n';
  return out;
}

std::string jsonLine(const Record& r) {
  std::string out;
  out.reserve(r.msg.size() + 96);
  out += "{\"level\":";
  appendJsonString(out, levelName(r.level));
  out += ",\"msg\":";
  appendJsonString(out, r.msg);
  out += ",\"source\":";
  appendJsonString(out, r.source);
  out += ",\"time\":";
  appendJsonString(out, r.time);
  out += "}\n";
  return out;
}

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken first because division and remainder of a negative offset are negative too:
  // -12600 gives 3 hours and 210 % 60 = 30 minutes, so -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string sourceText(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace florim::log
