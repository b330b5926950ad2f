// The hosted analytics endpoint of this build. Its host is a build setting that reaches
// this file alone (FLORIM_HOSTED_HOST), so that a build for tests can point it elsewhere.
#include "kafka_endpoint.h"

#ifndef FLORIM_HOSTED_HOST
#error "FLORIM_HOSTED_HOST names the hosted analytics endpoint; the build sets it"
#endif

namespace florim {

std::string hostedServers() {
  return std::string(FLORIM_HOSTED_HOST) + ":9095";
}

}  // namespace florim
