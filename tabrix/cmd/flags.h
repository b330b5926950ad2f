// Command-line flags: registration bound to settings fields, the parse of an
// argument list, and the flag lines of the help text.
//
// Grammar: "--name=value", "--name value", "-xvalue", "-x value", "-x=value";
// boolean flags take no separate value but accept "=value"; several boolean
// short forms may share one dash ("-ab"); "--" ends the flags; flags and
// positional arguments may be mixed in any order; a lone "-" is positional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/error.h"

namespace tabrix::cmd {

// s in double quotes, with backslash escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

// A signed 64-bit decimal with an optional sign.
Result<std::int64_t> ParseInt64(std::string_view s);

// 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  // Each registration sets *target to def at once; parsing overwrites it when
  // the flag is given. shorthand 0 means no short form.
  void String(std::string* target, std::string name, char shorthand, std::string def,
              std::string help);
  void Int64(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
             std::string help);
  void Bool(bool* target, std::string name, char shorthand, bool def, std::string help);

  // Sets the fields of the flags given in args and returns the positional
  // arguments in order. Parsing stops at the first error.
  Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // One line per flag, sorted by long name, help texts aligned in one column.
  std::string Usages() const;

 private:
  struct Flag {
    std::string name;
    char shorthand;
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string defValue;  // as shown in the help; empty for a zero default
    std::string help;

    bool IsBool() const { return std::holds_alternative<bool*>(target); }
    Status Set(std::string_view value) const;
    std::string DisplayName() const;
  };

  void Add(Flag flag);
  const Flag* Long(std::string_view name) const;
  const Flag* Short(char c) const;
  // Parses one "-..." argument; may take the next argument as a value.
  Status ParseShorts(std::string_view shorthands, std::vector<std::string>::const_iterator& next,
                     std::vector<std::string>::const_iterator end);

  std::vector<Flag> flags_;
};

}  // namespace tabrix::cmd
