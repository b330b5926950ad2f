// UTF-8 validation for the encoders that must replace or escape invalid bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace tabrix::internal {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first byte
// does not start one (stray continuation byte, overlong form, surrogate, beyond
// U+10FFFF, truncated). s must not be empty.
std::size_t ValidUtf8Length(std::string_view s);

}  // namespace tabrix::internal
