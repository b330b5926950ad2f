/*
 * Turns the log's text into the list of statements to replay and into counts. eachLine cuts each
 * line into a connection and an event, and the two public functions pick the events they know and
 * pass over the rest. An execute line carries only a statement id, so loggedStatements remembers
 * the text of each prepare line and joins the two; a prepare must therefore stand before its
 * executes in the log.
 */
#include "statement_log.h"

#include <charconv>
#include <map>
#include <utility>

namespace tabrix::bench {
namespace {

// Takes one quoted text off the front of s and returns its bytes.
std::string unquote(std::string_view& s) {
  std::string out;
  if (s.empty() || s.front() != '"') return out;
  size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    // A backslash that ends the input has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        unsigned v = 0;
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
        out += static_cast<char>(v);
        // Leaves i on the second hex digit; the loop's own step then moves past it.
        i += 2;
        break;
      }
      default:
        out += c;
    }
  }
  // Drops the closing quote too: for "ab" with more text behind it, i stops at 3 and four
  // characters go. Without a closing quote everything is taken.
  s.remove_prefix(i < s.size() ? i + 1 : s.size());
  return out;
}

std::vector<std::string> parameters(std::string_view s) {
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  // A bracket inside a quoted value is consumed by unquote and does not end the list: ["a", NULL,
  // "b]"] gives a, an empty string and b].
  while (!s.empty() && s.front() != ']') {
    if (s.front() == '"') {
      out.push_back(unquote(s));
    } else if (s.starts_with("NULL")) {
      out.emplace_back();
      s.remove_prefix(4);
    } else {
      s.remove_prefix(1);  // ", " between values
    }
  }
  return out;
}

template <class F>
void eachLine(std::string_view log, F&& f) {
  while (!log.empty()) {
    const size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
    const size_t sp = line.find(' ');
    // A line without a space has no event and is skipped; a last line without a newline is still
    // read.
    if (sp == std::string_view::npos) continue;
    f(line.substr(0, sp), line.substr(sp + 1));
  }
}

// "stmt=12 rest" -> "12", leaving rest in s.
std::string_view statementId(std::string_view& s) {
  s.remove_prefix(std::string_view("stmt=").size());
  const size_t sp = s.find(' ');
  std::string_view id = s.substr(0, sp);
  s.remove_prefix(sp == std::string_view::npos ? s.size() : sp + 1);
  return id;
}

}  // namespace

std::vector<LoggedStatement> loggedStatements(std::string_view log) {
  std::vector<LoggedStatement> out;
  // Keyed by connection and id, as two connections can each have a statement 1.
  std::map<std::pair<std::string, std::string>, std::string> prepared;
  eachLine(log, [&](std::string_view conn, std::string_view rest) {
    if (rest.starts_with("query ")) {
      rest.remove_prefix(6);
      out.push_back({false, unquote(rest), {}});
    } else if (rest.starts_with("prepare ")) {
      rest.remove_prefix(8);
      const std::string id(statementId(rest));
      prepared[{std::string(conn), id}] = unquote(rest);
    } else if (rest.starts_with("execute ")) {
      rest.remove_prefix(8);
      const std::string id(statementId(rest));
      out.push_back({true, prepared[{std::string(conn), id}], parameters(rest)});
    }
  });
  return out;
}

// One prepare executed five times counts as 1 prepare and 5 statements.
LogCounts countLog(std::string_view log) {
  LogCounts counts;
  eachLine(log, [&](std::string_view, std::string_view rest) {
    if (rest.starts_with("query ") || rest.starts_with("execute ")) ++counts.statements;
    if (rest.starts_with("prepare ") && !rest.starts_with("prepare stmt=0 ")) ++counts.prepares;
    if (rest.starts_with("connect ")) ++counts.connections;
  });
  return counts;
}

}  // namespace tabrix::bench
