// florim: pushes the metrics and samples of a Tessel cluster to Kafka.
#include <cstdio>

int main() {
  std::fprintf(stderr, "florim %s (%s): not built yet\n", FLORIM_VERSION, FLORIM_REVISION);
  return 1;
}
