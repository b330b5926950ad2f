// The host of the hosted analytics endpoint: a build setting, seen by this file alone.
#include "kafka/endpoint.h"

#ifndef FLORIM_HOSTED_HOST
#error "FLORIM_HOSTED_HOST names the hosted analytics endpoint; the build sets it"
#endif

namespace florim {

std::string hostedServers() {
  return std::string(FLORIM_HOSTED_HOST) + ":9095";
}

}  // namespace florim
