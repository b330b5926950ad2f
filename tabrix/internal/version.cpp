// The version and commit texts, stamped in by the build for this file alone.
#include "internal/version.h"

namespace tabrix::internal {
const char* const Version = TABRIX_VERSION;
const char* const CommitHash = TABRIX_COMMIT;
}  // namespace tabrix::internal
