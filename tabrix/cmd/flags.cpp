// Flags: registration, the parse of an argument list with its errors, and the usage lines.
#include "cmd/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/die.h"
#include "internal/utf8.h"

namespace tabrix::cmd {

namespace {

// Turns command-line arguments into values stored through pointers given at registration.
// Registering a flag writes its default and adds it to a list; Parse then walks the arguments,
// finds flags by long or short name, hands their text to Flag::Set and collects the rest as
// positional. Set picks the number or boolean parser by the target's type and wraps a failure with
// the flag's name. The quoting helpers keep control characters and broken UTF-8 readable in
// messages, and Usages prints the same list sorted by name.
void AppendEscapedByte(std::string& out, unsigned char c) {
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  // The two strings run in parallel: a newline is at index 3 in kControls and gives the n at index
  // 3 in kLetters. Other bytes become two hex digits, such as \x1b.
  if (const std::size_t i = kControls.find(static_cast<char>(c)); i != std::string_view::npos) {
    out += '\\';
    out += kLetters[i];
  } else {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  }
}

// Stores a parsed value, or passes the parser's error on.
template <class T>
Status Assign(T* target, Result<T> parsed) {
  // A failed parse leaves the target as it was, so its default or earlier value survives.
  if (!parsed) return parsed.error();
  *target = *parsed;
  return {};
}

// A flag's short form in single quotes, as error messages show it.
std::string QuoteShort(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as it is, apart from the quote and backslash, which get a backslash
  // below. Bytes from 0x7f up are escaped, since one byte of a longer UTF-8 character cannot be
  // printed alone.
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += c;
  } else {
    AppendEscapedByte(out, u);
  }
  return out + "'";
}

Error NumError(std::string_view fn, std::string_view s, std::string_view why) {
  return Error{fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s), why)};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        AppendEscapedByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = internal::ValidUtf8Length(s.substr(i));
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte,
    // so one bad byte does not hide the text after it.
    if (n == 0) {
      AppendEscapedByte(out, c);
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // C1 controls and the line and paragraph separators are not shown raw.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(seq[1]));
    } else if (seq == "\u2028" || seq == "\u2029") {
      out += seq == "\u2028" ? "\\u2028" : "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  return out + "\"";
}

Result<std::int64_t> ParseInt64(std::string_view s) {
  const std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text as well as a lone sign. Errors quote orig, so the sign still appears in
  // them.
  if (s.empty()) return NumError("ParseInt", orig, "invalid syntax");
  // Accumulate the magnitude as unsigned so that the minimum fits too.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return NumError("ParseInt", orig, "invalid syntax");
    const unsigned d = static_cast<unsigned>(ch - '0');
    // Tests before multiplying, so n * 10 + d cannot exceed limit or wrap. With n at
    // 922337203685477580, a final 7 passes for a positive number, while 8 gives (limit - 8) / 10 =
    // 922337203685477579 and is refused; for a negative number the limit is one higher and 8
    // passes.
    if (n > (limit - d) / 10) return NumError("ParseInt", orig, "value out of range");
    n = n * 10 + d;
  }
  // Negating in unsigned arithmetic also works for a magnitude of 2^63, which has no positive
  // int64_t counterpart.
  if (negative) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

// Just these spellings count, so "yes" or "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return NumError("ParseBool", s, "invalid syntax");
}

void FlagSet::String(std::string* target, std::string name, char shorthand, std::string def,
                     std::string help) {
  // The shown text has to be made before def is moved into the target. It stays empty for an empty
  // default, which makes Usages leave out the "(default ...)" part; Int64 and Bool do the same for
  // 0 and false.
  std::string shown = def.empty() ? "" : Quote(def);
  *target = std::move(def);
  Add({std::move(name), shorthand, target, std::move(shown), std::move(help)});
}

void FlagSet::Int64(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
                    std::string help) {
  *target = def;
  Add({std::move(name), shorthand, target, def == 0 ? "" : fmt::format("{}", def),
       std::move(help)});
}

void FlagSet::Bool(bool* target, std::string name, char shorthand, bool def, std::string help) {
  *target = def;
  Add({std::move(name), shorthand, target, def ? "true" : "", std::move(help)});
}

void FlagSet::Add(Flag flag) {
  // Registration is fixed in code, so a clash is a programming error.
  if (Long(flag.name) != nullptr) internal::die(fmt::format("flag redefined: {}", flag.name));
  // A shorthand of 0 means the flag has none, so several flags may carry it without a clash.
  if (flag.shorthand != 0 && Short(flag.shorthand) != nullptr) {
    internal::die(fmt::format("flag shorthand -{} of {} already used by {}", flag.shorthand,
                              flag.name, Short(flag.shorthand)->name));
  }
  flags_.push_back(std::move(flag));
}

const FlagSet::Flag* FlagSet::Long(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::Short(char c) const {
  for (const Flag& f : flags_) {
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

std::string FlagSet::Flag::DisplayName() const {
  return shorthand != 0 ? fmt::format("-{}, --{}", shorthand, name) : "--" + name;
}

// Const because it changes the variable behind the target pointer, not the flag. A bad port reads:
// invalid argument "x" for "-p, --port" flag: strconv.ParseInt: parsing "x": invalid syntax.
Status FlagSet::Flag::Set(std::string_view value) const {
  Status s;
  if (auto* str = std::get_if<std::string*>(&target)) {
    **str = value;
  } else if (auto* i = std::get_if<std::int64_t*>(&target)) {
    s = Assign(*i, ParseInt64(value));
  } else {
    s = Assign(std::get<bool*>(target), ParseBool(value));
  }
  if (s) return s;
  return Error{fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                           Quote(DisplayName()), s.error().text)};
}

// Handles one cluster of short flags, without its dash. Since next is the caller's own iterator,
// taking a value from the following argument also moves Parse past it.
Status FlagSet::ParseShorts(std::string_view shorthands,
                            std::vector<std::string>::const_iterator& next,
                            std::vector<std::string>::const_iterator end) {
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    const Flag* f = Short(c);
    if (f == nullptr) {
      return Error{fmt::format("unknown shorthand flag: {} in -{}", QuoteShort(c), shorthands)};
    }
    const std::string_view rest = shorthands.substr(1);
    // Text after an equals sign is the value for any kind of flag and ends the cluster, so
    // -h=false switches help off.
    if (!rest.empty() && rest[0] == '=') return f->Set(rest.substr(1));
    // A boolean takes no value from the cluster, so the letters after it are flags too: -hp3307
    // sets help and then port 3307.
    if (f->IsBool()) {
      if (Status s = f->Set("true"); !s) return s;
      shorthands = rest;
      continue;
    }
    if (!rest.empty()) return f->Set(rest);
    if (next == end) {
      return Error{fmt::format("flag needs an argument: {} in -{}", QuoteShort(c), shorthands)};
    }
    // The next argument is taken whatever it looks like, so -p -5 gives the port -5.
    return f->Set(*next++);
  }
  return {};
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto it = args.cbegin();
  while (it != args.cend()) {
    const std::string_view arg = *it++;
    // An empty argument and a single dash are positional. Flags may still follow positional
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      // Everything after a bare double dash is positional, even text that starts with a dash.
      positional.insert(positional.end(), it, args.cend());
      break;
    }
    if (arg[1] != '-') {
      if (Status s = ParseShorts(arg.substr(1), it, args.cend()); !s) return s.error();
      continue;
    }
    const std::string_view body = arg.substr(2);
    // body has at least one character here, because a bare double dash was handled above.
    if (body[0] == '-' || body[0] == '=') {
      return Error{fmt::format("bad flag syntax: {}", arg)};
    }
    // The first equals sign separates name and value, so --host=a=b gives the value a=b.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Flag* f = Long(name);
    if (f == nullptr) return Error{fmt::format("unknown flag: --{}", name)};
    Status s;
    if (eq != std::string_view::npos) {
      s = f->Set(body.substr(eq + 1));
    } else if (f->IsBool()) {
      s = f->Set("true");
    } else if (it != args.cend()) {
      s = f->Set(*it++);
    } else {
      return Error{fmt::format("flag needs an argument: --{}", name)};
    }
    // Parsing stops at the first error, but flags set before it keep their new values.
    if (!s) return s.error();
  }
  return positional;
}

std::string FlagSet::Usages() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Flag* f : sorted) {
    // Both prefixes are eight characters wide, so long names line up whether or not a flag has a
    // short form.
    std::string l = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                      : "      --" + f->name;
    if (std::holds_alternative<std::string*>(f->target)) l += " string";
    if (std::holds_alternative<std::int64_t*>(f->target)) l += " int";
    // The width has to be known for all flags before any line is written, hence the two passes. If
    // "      --password-file string", 28 characters, is the longest, each help text starts after
    // 31.
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Flag& f = *sorted[i];
    // Help texts start three columns after the longest left part.
    fmt::format_to(std::back_inserter(out), "{:<{}}{}", left[i], width + 3, f.help);
    if (!f.defValue.empty()) fmt::format_to(std::back_inserter(out), " (default {})", f.defValue);
    out += '\n';
  }
  return out;
}

}  // namespace tabrix::cmd
