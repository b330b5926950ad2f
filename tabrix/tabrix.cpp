// tabrix: prints the schema of one Tessel database. (Entry point; the command
// is not built yet.)
#include <cstdio>

#include "internal/version.h"

int main() {
  std::fprintf(stderr, "tabrix %s (%s): not built yet\n", tabrix::internal::Version,
               tabrix::internal::CommitHash);
  return 2;
}
