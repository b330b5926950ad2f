// The exit for impossible states: the message on standard error, status 2.
#include "internal/die.h"

#include <cstdio>
#include <cstdlib>

namespace tabrix::internal {

void die(std::string_view msg) {
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fputc('\n', stderr);
  std::exit(2);
}

}  // namespace tabrix::internal
