// JSON string literals for the JSON log form.
#pragma once

#include <string>
#include <string_view>

namespace florim::log {

// Appends `value` as a JSON string literal. The double quote and the backslash are
// escaped, \b \f \n \r \t get their short escapes, other control bytes and DEL
// become \u00NN; <, > and & become \u003c, \u003e and \u0026, and U+2028/U+2029
// \u2028/\u2029, so that a line can be embedded in HTML or a script unchanged.
// A byte that is not part of well-formed UTF-8 becomes \ufffd: JSON text must be
// UTF-8, and the replacement marks the spot.
void appendJsonString(std::string& out, std::string_view value);

}  // namespace florim::log
