// Values of the text and terminal log forms: written bare when they are plain
// words, otherwise in double quotes with backslash escapes, so that one log line
// always stays one line and every byte of the value can be read back.
#pragma once

#include <string>
#include <string_view>

namespace florim::log {

// Appends `value` bare if it is empty or consists only of ASCII letters, digits
// and - . _ / @ ^ +, else quoted as by appendQuoted.
void appendValue(std::string& out, std::string_view value);

// Appends `value` in double quotes. The double quote, the backslash and
// \a \b \f \n \r \t \v get their backslash escapes; other control bytes, DEL and
// bytes that are not valid UTF-8 become \xNN; non-printable non-ASCII characters
// become \uNNNN (\UNNNNNNNN above U+FFFF); printable characters stay as they are.
void appendQuoted(std::string& out, std::string_view value);

// appendQuoted into a fresh string: the %q form of messages.
std::string quoted(std::string_view value);

}  // namespace florim::log
