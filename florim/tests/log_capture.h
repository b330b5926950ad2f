// Test helper: log lines in the JSON form, parsed; and the lines that the process's
// logger writes while a piece of code runs, taken from standard error through a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "log/log_config.h"
#include "log/logger.h"

namespace florim::testing {

struct LogLine {
  std::string level, msg;
};

// The level and message of every JSON log line in `text`, with the escapes undone
// (\u escapes only for ASCII, which is all these tests log).
inline std::vector<LogLine> parseLogLines(const std::string& text) {
  std::vector<LogLine> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const auto field = [&](const std::string& key) {
      const std::string open = "\"" + key + "\":\"";
      std::size_t from = line.find(open);
      if (from == std::string::npos) return std::string();
      from += open.size();
      std::string value;
      for (std::size_t i = from; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
          value += line[i];
          continue;
        }
        const char e = line[++i];
        if (e == 'u' && i + 4 < line.size()) {
          value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
          i += 4;
        } else {
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      return value;
    };
    lines.push_back({field("level"), field("msg")});
  }
  return lines;
}

// Runs `code` with the logger writing JSON lines to a file in place of standard error,
// and returns the level and message of every line.
inline std::vector<LogLine> captureLog(const std::function<void()>& code) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  log::Config config;
  config.level = log::Level::debug;
  config.json = true;
  EXPECT_TRUE(log::configure(config).ok());
  code();
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(log::configure(log::Config{}).ok());

  std::string text;
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);

  return parseLogLines(text);
}

}  // namespace florim::testing
