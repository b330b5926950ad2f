// Parsing of the log.level and log.format settings.
#include "log/log_config.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "ascii.h"
#include "log/log_value.h"

namespace florim::log {
namespace {

// Accepts a letter followed by letters, digits, '+', '-' or '.'. When the text before the first
// colon fails this, parseConfig leaves the scheme empty and reports it as invalid.
bool isSchemeText(std::string_view s) {
  if (s.empty()) return false;
  char first = asciiLower(s[0]);
  if (first < 'a' || first > 'z') return false;
  for (char c : s) {
    char l = asciiLower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.'))
      return false;
  }
  return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which unescapeQuery uses to detect
// bad escapes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = asciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX escapes and '+' as a space, as in a URL query.
Result<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape cut off by the end of the text reads as -1 and fails like a bad digit. "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Error{fmt::format("invalid URL escape {}", quoted(s.substr(i, 3)))};
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Splits at '&' and '=' before unescaping, so an escaped %26 or %3D stays part of a key or value.
// Pairs keep their order and duplicates are kept; the first bad escape fails the whole query.
Result<Query> parseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c". A part without one is a key
    // with an empty value.
    std::size_t eq = part.find('=');
    auto key = unescapeQuery(part.substr(0, eq));
    if (!key.ok()) return key.error();
    auto value = unescapeQuery(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!value.ok()) return value.error();
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The first value of `key`, empty when absent.
std::string get(const Query& q, std::string_view key) {
  // An absent key and one with an empty value look the same to the caller; parseConfig rejects
  // both for appname and local.
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

Result<Level> parseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::panic},  {"fatal", Level::fatal},     {"error", Level::error},
      {"warn", Level::warning}, {"warning", Level::warning}, {"info", Level::info},
      {"debug", Level::debug},  {"trace", Level::trace},
  };
  // Names match in any letter case, but the error quotes the name as it was given.
  std::string l = asciiLowered(name);
  for (const auto& [n, level] : kNames) {
    if (l == n) return level;
  }
  return Error{fmt::format("invalid log level {}", quoted(name))};
}

Result<Config> parseConfig(std::string_view level, std::string_view format) {
  // For example, "logger:syslog?appname=x&local=3" splits into the scheme "logger", the target
  // "syslog" and a query with two pairs. Parameters the code doesn't look up are ignored.
  Config config;
  auto parsedLevel = parseLevel(level);
  if (!parsedLevel.ok()) return parsedLevel.error();
  config.level = *parsedLevel;

  std::string_view scheme, rest = format;
  if (std::size_t colon = format.find(':');
      colon != std::string_view::npos && isSchemeText(format.substr(0, colon))) {
    scheme = format.substr(0, colon);
    rest = format.substr(colon + 1);
  }
  if (asciiLowered(scheme) != "logger") return Error{fmt::format("invalid scheme {}", scheme)};
  // The fragment is cut before the query is looked for, so a '#' ends the query too; one meant as
  // part of a value must be written %23. Without a '#', find gives npos and substr keeps
  // everything.
  rest = rest.substr(0, rest.find('#'));
  std::size_t mark = rest.find('?');
  std::string_view target = rest.substr(0, mark);
  auto query = parseQuery(mark == std::string_view::npos ? "" : rest.substr(mark + 1));
  if (!query.ok()) return query.error();
  // Only the exact text "true" turns JSON on; "True", "1" or no parameter leave it off without an
  // error.
  config.json = get(*query, "json") == "true";

  // Unlike the scheme, the target is compared as written: it is case-sensitive and its escapes are
  // not decoded.
  if (target == "stderr") {
    config.target = Target::standardError;
  } else if (target == "stdout") {
    config.target = Target::standardOutput;
  } else if (target == "syslog") {
    config.target = Target::syslog;
    config.appName = get(*query, "appname");
    if (config.appName.empty()) return Error{"missing appname parameter"};
    std::string local = get(*query, "local");
    if (local.empty()) return Error{"missing local parameter"};
    // Exactly one digit from 0 to 7 passes, so "03" and "8" are refused and the subtraction below
    // stays in range.
    if (local.size() != 1 || local[0] < '0' || local[0] > '7') {
      return Error{fmt::format("invalid local({}) for syslog", local)};
    }
    config.local = local[0] - '0';
  } else if (target == "eventlog") {
    return Error{"system does not support eventlog"};
  } else {
    return Error{fmt::format("unsupported logger {}", quoted(target))};
  }
  return config;
}

}  // namespace florim::log
