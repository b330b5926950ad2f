// The plain-text report of every database in the registry of a request context.
#pragma once

#include <string>

#include "internal/request_context.h"

namespace tabrix::cmd {

// Per table: its qualified name, storage, distribution, columns in the table's
// order and indexes in the table's order. Names are printed as they are.
std::string Report(const RequestContext& ctx);

}  // namespace tabrix::cmd
