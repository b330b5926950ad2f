// The command-line grammar: flags, their values and the parser's own flags.
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log/log_value.h"

namespace florim::flags {
namespace {

// Reads an argument list against a table of flags and turns it into values to store, a document or
// an error message. The work runs in two passes: tokenize() splits the arguments and ties each
// value to a flag, then parse() adds defaults, refuses repeats, converts the text and looks for
// missing required flags. maskValues() runs the same tokenizer, so it finds a value where parse()
// would read it. No state is kept between calls; the passes share the index of a flag in
// Command::flags, with kNoFlag as the index that stands for none.
constexpr std::size_t kNoFlag = std::numeric_limits<std::size_t>::max();

// One flag as read from the command line, before its value is checked.
struct Token {
  std::size_t flag = kNoFlag;
  std::string value;                            // the text of a value flag
  bool on = true;                               // a switch: false for --no-name
  std::size_t arg = 0;                          // index of the argument naming the flag
  // Stays kNoFlag for a switch; maskValues() tests this before it uses the index.
  std::size_t valueArg = kNoFlag;               // index of the argument holding the value
  std::size_t valueOffset = std::string::npos;  // start of the value in that argument
};

struct Tokens {
  // Flags read before a failure stay in the list, so a caller may use them even when `failure` is
  // set.
  std::vector<Token> tokens;
  std::optional<std::string> failure;
};

std::size_t findLong(const Command& c, std::string_view name) {
  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    if (c.flags[i].name == name) return i;
  }
  return kNoFlag;
}

std::size_t findShort(const Command& c, char name) {
  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    if (c.flags[i].shortName == name) return i;
  }
  return kNoFlag;
}

// Splits the arguments into flags and their values; stops at the first error.
Tokens tokenize(const Command& c, std::span<const std::string> args) {
  Tokens out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      // Positions in messages count from 1, so the argument after index i is number i + 2: for "--
      // x" the message names position 2. A "--" at the very end is accepted.
      if (i + 1 < args.size())
        out.failure = fmt::format("unexpected argument in position {}", i + 2);
      return out;
    }
    if (a.starts_with("--")) {
      std::string_view body = a.substr(2);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Token t;
      t.arg = i;
      t.flag = findLong(c, name);
      // The full name is looked up first, so a flag whose own name begins with "no-" wins over the
      // negation of another flag.
      if (t.flag == kNoFlag && name.starts_with("no-")) {
        std::size_t negated = findLong(c, name.substr(3));
        if (negated != kNoFlag && negatable(c.flags[negated])) {
          t.flag = negated;
          t.on = false;
        }
      }
      if (t.flag == kNoFlag) {
        out.failure = fmt::format("unknown long flag '--{}'", name);
        return out;
      }
      if (c.flags[t.flag].kind == Kind::toggle) {
        if (eq != std::string_view::npos) {
          out.failure = fmt::format("flag '--{}' takes no value", name);
          return out;
        }
      } else if (eq != std::string_view::npos) {
        t.value = body.substr(eq + 1);
        t.valueArg = i;
        // Counted from the start of the whole argument: the two dashes, the name and the '='. In
        // "--out=x" the '=' is at 3 in `body`, so the value starts at 6.
        t.valueOffset = 2 + eq + 1;
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, so "-5" or even "--" can be one.
        // Advancing i keeps the loop from reading it again as a flag.
        t.value = args[++i];
        t.valueArg = i;
        t.valueOffset = 0;
      } else {
        out.failure = fmt::format("expected argument for flag '--{}'", name);
        return out;
      }
      out.tokens.push_back(std::move(t));
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // Short switches may share one dash. With a switch x and a value flag n, "-xn5" gives x,
      // then n with the value "5" at offset 3.
      for (std::size_t k = 1; k < a.size(); ++k) {
        Token t;
        t.arg = i;
        t.flag = findShort(c, a[k]);
        if (t.flag == kNoFlag) {
          out.failure = fmt::format("unknown short flag '-{}'", a[k]);
          return out;
        }
        if (c.flags[t.flag].kind != Kind::toggle) {
          if (k + 1 < a.size()) {
            t.value = a.substr(k + 1);
            t.valueArg = i;
            t.valueOffset = k + 1;
          } else if (i + 1 < args.size()) {
            t.value = args[++i];
            t.valueArg = i;
            t.valueOffset = 0;
          } else {
            out.failure = fmt::format("expected argument for flag '-{}'", a[k]);
            return out;
          }
          out.tokens.push_back(std::move(t));
          // The rest of the argument, or the next one, was the value, so no more letters are read
          // as flags.
          break;
        }
        out.tokens.push_back(std::move(t));
      }
      continue;
    }
    // The value is not repeated: a stray word may be a secret split off by the shell.
    out.failure = fmt::format("unexpected argument in position {}", i + 1);
    return out;
  }
  return out;
}

std::optional<Value> convert(const Flag& f, const std::string& text) {
  if (f.kind == Kind::integer) {
    auto v = parseInteger(text);
    if (!v) return std::nullopt;
    return Value{*v};
  }
  // Reached for defaults alone, since parse() takes a switch on the command line from Token::on.
  // Text other than "true" means off, so this conversion cannot fail.
  if (f.kind == Kind::toggle) return Value{text == "true"};
  return Value{text};
}

}  // namespace

bool negatable(const Flag& f) {
  // A switch with an action asks for a document, so it has no off form and "--no-help" ends as an
  // unknown flag.
  return f.kind == Kind::toggle && f.action == Action::none;
}

std::vector<Flag> parserFlags() {
  std::vector<Flag> out;
  const auto add = [&](std::string name, std::string help, Action action, bool hidden = false) {
    Flag f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.kind = Kind::toggle;
    f.action = action;
    f.hidden = hidden;
    out.push_back(std::move(f));
  };
  add("help", "Show context-sensitive help (also try --help-long and --help-man).", Action::help);
  add("help-long", "Generate long help.", Action::helpLong);
  add("help-man", "Generate a man page.", Action::helpMan);
  add("completion-script-bash", "Generate completion script for bash.",
      Action::completionScriptBash);
  add("completion-script-zsh", "Generate completion script for ZSH.", Action::completionScriptZsh);
  add("completion-bash", "Output possible completions for the given args.", Action::completionBash,
      true);
  return out;
}

Flag versionFlag() {
  Flag f;
  f.name = "version";
  f.help = "Show application version.";
  f.kind = Kind::toggle;
  f.action = Action::version;
  return f;
}

Outcome parse(const Command& c, std::span<const std::string> args) {
  // Completions are asked for while a command line is half typed, so they come
  // before any check of it.
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--completion-bash") {
      // The words around the flag are joined without it, so completions() sees the line as it was
      // typed, with the word being typed last.
      std::vector<std::string> words(args.begin(), args.begin() + i);
      words.insert(words.end(), args.begin() + i + 1, args.end());
      return Document{completions(c, words), true};
    }
  }

  Tokens tokens = tokenize(c, args);
  if (tokens.failure) return Failure{*tokens.failure};

  Parsed parsed;
  std::vector<bool> given(c.flags.size(), false);
  // Marked before the defaults are gathered, because a flag given anywhere on the line must
  // suppress its default.
  for (const Token& t : tokens.tokens) given[t.flag] = true;
  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    const Flag& f = c.flags[i];
    if (given[i] || !f.defaultValue || f.action != Action::none) continue;
    auto v = convert(f, *f.defaultValue);
    if (!v)
      return Failure{
          fmt::format("bad default {} for flag '{}'", log::quoted(*f.defaultValue), f.name)};
    parsed.assignments.push_back({i, std::move(*v)});
  }

  std::vector<bool> seen(c.flags.size(), false);
  std::optional<Action> action;
  for (const Token& t : tokens.tokens) {
    const Flag& f = c.flags[t.flag];
    // Compared by flag index, so the forms of one flag count together: --name followed by
    // --no-name is a repeat too.
    if (seen[t.flag]) return Failure{fmt::format("flag '{}' cannot be repeated", f.name)};
    seen[t.flag] = true;
    if (f.action != Action::none) {
      // The first action given decides the document. The loop still goes on, so a repeated flag or
      // a bad integer later on the line is reported instead of the document.
      if (!action) action = f.action;
      continue;
    }
    if (f.kind == Kind::toggle) {
      parsed.assignments.push_back({t.flag, Value{t.on}});
      continue;
    }
    auto v = convert(f, t.value);
    if (!v)
      return Failure{fmt::format("bad integer {} for flag '{}'", log::quoted(t.value), f.name)};
    parsed.assignments.push_back({t.flag, std::move(*v)});
  }

  // Copied, not moved: the check for required flags below still reads `given`.
  parsed.given = given;
  // Comes before the check for required flags, so that help can be had without naming them.
  if (action) {
    switch (*action) {
      case Action::help:
        return Document{usage(c), false};
      case Action::helpLong:
        return Document{longHelp(c), true};
      case Action::helpMan:
        return Document{manPage(c), true};
      case Action::completionScriptBash:
        return Document{bashCompletionScript(c), true};
      case Action::completionScriptZsh:
        return Document{zshCompletionScript(c), true};
      case Action::completionBash:
        // Reached when an earlier "--" was the value of a flag: that ends the scan at the top, but
        // not tokenize(). With no words, every flag that is not hidden is offered.
        return Document{completions(c, {}), true};
      case Action::version:
        return Document{c.versionText + "\n", false};
      case Action::none:
        break;
    }
  }

  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    if (c.flags[i].required && !given[i]) {
      return Failure{fmt::format("required flag --{} not provided", c.flags[i].name)};
    }
  }
  return parsed;
}

// Works on the decimal digits as text and never goes through a double, so large values keep every
// digit. `digits` holds the digits without the point and `point` says how many of them are whole.
// "1.5e3" gives "15" with point 1, the exponent makes it 4, and the missing places are filled with
// zeros: 1500.
std::optional<int64_t> parseInteger(std::string_view s) {
  std::size_t i = 0, n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  std::string digits;
  int64_t point = 0;  // digits before the decimal point
  while (digit(i)) {
    digits += s[i++];
    ++point;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (digit(i)) digits += s[i++];
  }
  // A sign or a point alone is no number, while "5." and ".5" pass with one digit.
  if (digits.empty()) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    if (!digit(i)) return std::nullopt;
    int64_t exp = 0;
    while (digit(i)) {
      // Saturates: past a billion the result is 0 or out of range anyway.
      exp = std::min<int64_t>(exp * 10 + (s[i++] - '0'), 1'000'000'000);
    }
    point += expNegative ? -exp : exp;
  }
  // Tested before the early return of 0 below, so that "0x" is refused instead of read as zero.
  if (i != n) return std::nullopt;

  // Drop leading zeros, so that the digits before the point count the magnitude.
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // For "0.05e3" the digits are "005" and point is 4; without the two zeros they are "5" and 2,
  // which reads as 50.
  point -= static_cast<int64_t>(lead);
  if (digits.empty() || point <= 0) return 0;
  if (point > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (int64_t k = 0; k < point; ++k) {
    uint64_t d = k < static_cast<int64_t>(digits.size()) ? uint64_t(digits[k] - '0') : 0;
    magnitude = magnitude * 10 + d;  // at most 19 digits: no wrap
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly, because its magnitude is one more than int64_t can
    // hold before the minus is applied.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string completions(const Command& c, std::span<const std::string> words) {
  std::string_view current = words.empty() ? std::string_view{} : std::string_view(words.back());
  std::span<const std::string> before = words.empty() ? words : words.first(words.size() - 1);
  // bash splits --name=value at the '=' into three words.
  if (current == "=" || (!before.empty() && before.back() == "=")) return {};
  if (current.find('=') != std::string_view::npos) return {};
  if (!before.empty() && before.back().starts_with("--")) {
    // The word is looked up whole, so "--name=value" matches no flag and the next flag is still
    // offered.
    std::size_t f = findLong(c, std::string_view(before.back()).substr(2));
    if (f != kNoFlag && c.flags[f].kind != Kind::toggle) return {};  // a value comes next
  }
  if (!current.empty() && !current.starts_with("-")) return {};
  std::string out;
  for (const Flag& f : c.flags) {
    if (f.hidden) continue;
    std::string word = "--" + f.name;
    bool used = std::any_of(before.begin(), before.end(), [&](const std::string& w) {
      // The '=' in the prefix keeps a longer name, such as --out-dir, from marking --out as used.
      return w == word || w.starts_with(word + "=");
    });
    if (!used && word.starts_with(current)) out += word + "\n";
  }
  return out;
}

std::vector<std::string> maskValues(const Command& c, std::span<const std::string> args,
                                    std::span<const std::string_view> names,
                                    std::string_view mask) {
  std::vector<std::string> out(args.begin(), args.end());
  // The tokenizer's failure is left aside here, so values read before an error are masked as well.
  for (const Token& t : tokenize(c, args).tokens) {
    if (t.valueArg == kNoFlag) continue;
    if (std::find(names.begin(), names.end(), c.flags[t.flag].name) == names.end()) continue;
    // The offset keeps the flag's name in front of the mask: "--key=abc" becomes "--key=" and the
    // mask. In the two-argument form it is 0 and the whole argument is replaced.
    out[t.valueArg] = out[t.valueArg].substr(0, t.valueOffset) + std::string(mask);
  }
  return out;
}

std::string errorLine(std::string_view program, std::string_view message) {
  return fmt::format("{}: error: {}, try --help\n", program, message);
}

std::string invocationName(std::string_view argv0, std::string_view fallback) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // A path of one character is left alone, so "/" stays "/" instead of becoming empty.
  // "/usr/bin/tool/" first loses its last slash and then gives "tool".
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos && argv0.size() > 1) {
    argv0.remove_prefix(slash + 1);
  }
  return std::string(argv0.empty() ? fallback : argv0);
}

}  // namespace florim::flags
