// The three forms of a log line: text (time=, level=, msg=, source= items), the
// coloured terminal form and the JSON form. Pure functions, so each form can be
// checked byte for byte.
#pragma once

#include <cstdint>
#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "log/log.h"

namespace florim::log {

struct Record {
  std::string_view time;  // RFC 3339, whole seconds
  Level level = Level::info;
  std::string_view msg;
  std::string_view source;  // "file.cpp:12"
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelName(Level level);

// time=... level=... msg=... source=...\n; msg is left out when empty.
std::string textLine(const Record& r);

// Level tag in colour, seconds since start, the message padded to 44 characters,
// then the source location as a coloured key=value item.
std::string terminalLine(const Record& r, int64_t secondsSinceStart);

// {"level":...,"msg":...,"source":...,"time":...}\n
std::string jsonLine(const Record& r);

// Local time in RFC 3339 form to the whole second, Z for UTC.
std::string rfc3339(std::time_t t);

// Base name of the calling file, a colon and the line.
std::string sourceText(const std::source_location& where);

}  // namespace florim::log
