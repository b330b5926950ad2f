// Placeholder logger: plain lines on standard error until the real forms land.
#include "log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace florim::log {

bool enabled(Level level) { return level <= Level::info; }

void write(Level, std::string_view msg, std::source_location) {
  std::string line(msg);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
}

void writeFatal(std::string_view msg, std::source_location where) {
  write(Level::fatal, msg, where);
  std::_Exit(1);
}

}  // namespace florim::log
