// The command-line grammar and the parser's documents.
#include "flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log_value.h"

namespace florim::flags {
namespace {

// Interprets command lines and writes the texts that describe them, both from one table of flags.
// tokenize() pairs arguments with flag indexes, and parse() turns the pairs into assignments, a
// failure or a document. The document builders walk the same table in its own order: usage and
// long help share a two-column layout, and the manual page reuses its help texts. The two shell
// scripts call the program back with --completion-bash, which parse() hands to completions()
// before it checks anything else. No state outlives a call.
constexpr std::size_t kNoFlag = std::numeric_limits<std::size_t>::max();

// One flag as read from the command line, before its value is checked.
struct Token {
  std::size_t flag = kNoFlag;
  std::string value;                            // the text of a value flag
  bool on = true;                               // a switch: false for --no-name
  std::size_t arg = 0;                          // index of the argument naming the flag
  // The tokenizer sets this and valueOffset together when it reads a value; for a switch both keep
  // their markers for "none".
  std::size_t valueArg = kNoFlag;               // index of the argument holding the value
  std::size_t valueOffset = std::string::npos;  // start of the value in that argument
};

struct Tokens {
  std::vector<Token> tokens;
  // Set at most once, as tokenizing ends there. The tokens read up to that point remain usable.
  std::optional<std::string> failure;
};

std::size_t findLong(const Command& c, std::string_view name) {
  // Names must match in full, since prefixes are not expanded, and the first match in registration
  // order wins.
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

bool negatable(const Flag& f) {
  // Both conditions matter: a value flag has nothing to turn off, and a switch with an action
  // would have no document to withhold. The help texts use this test too, so they show "[no-]"
  // just where the tokenizer accepts it.
  return f.kind == Kind::toggle && f.action == Action::none;
}

// Splits the arguments into flags and their values; stops at the first error.
Tokens tokenize(const Command& c, std::span<const std::string> args) {
  Tokens out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      // The number is one-based and belongs to the argument after the "--", at index i + 1.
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
      if (t.flag == kNoFlag && name.starts_with("no-")) {
        // Dropping the three characters of "no-" turns "no-color" into "color". If that flag
        // cannot be negated, t.flag stays kNoFlag and the message below shows the name as typed.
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
        // Even an empty value is refused: "--name=" has an '=' and so counts as giving one.
        if (eq != std::string_view::npos) {
          out.failure = fmt::format("flag '--{}' takes no value", name);
          return out;
        }
      } else if (eq != std::string_view::npos) {
        t.value = body.substr(eq + 1);
        t.valueArg = i;
        t.valueOffset = 2 + eq + 1;
      } else if (i + 1 < args.size()) {
        // No look at the text is taken first, so a value may begin with a dash. The increment
        // consumes the argument.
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
            // The value starts right after the letter: for "-n5" k is 1 and the offset 2. An '='
            // there is not special, so "-n=5" has the value "=5".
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
  // Serves the defaults of switches; a switch given on the command line takes its value from
  // Token::on instead.
  if (f.kind == Kind::toggle) return Value{text == "true"};
  return Value{text};
}

}  // namespace

std::vector<Flag> parserFlags() {
  std::vector<Flag> out;
  const auto add = [&](std::string name, std::string help, Action action, bool hidden = false) {
    Flag f;
    // The strings come in by value, so they can be moved into the flag without another copy.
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
    // Looks for the flag as a whole argument at any place before a "--", since the words around it
    // may be unfinished and would make tokenize() fail.
    if (args[i] == "--completion-bash") {
      std::vector<std::string> words(args.begin(), args.begin() + i);
      words.insert(words.end(), args.begin() + i + 1, args.end());
      return Document{completions(c, words), true};
    }
  }

  Tokens tokens = tokenize(c, args);
  if (tokens.failure) return Failure{*tokens.failure};

  Parsed parsed;
  std::vector<bool> given(c.flags.size(), false);
  // All tokens are marked before the first default is considered, as the place of a flag on the
  // line must not matter.
  for (const Token& t : tokens.tokens) given[t.flag] = true;
  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    const Flag& f = c.flags[i];
    // A flag with an action has no setting to fill, so a default on it would be ignored.
    if (given[i] || !f.defaultValue || f.action != Action::none) continue;
    auto v = convert(f, *f.defaultValue);
    if (!v)
      return Failure{
          fmt::format("bad default {} for flag '{}'", log::quoted(*f.defaultValue), f.name)};
    // Defaults are stored ahead of the given values, so a caller that applies the list in order
    // lets the command line win when two flags share a setting.
    parsed.assignments.push_back({i, std::move(*v)});
  }

  std::vector<bool> seen(c.flags.size(), false);
  std::optional<Action> action;
  for (const Token& t : tokens.tokens) {
    const Flag& f = c.flags[t.flag];
    // `given` cannot serve for this check, because it is already true at the first token of the
    // flag.
    if (seen[t.flag]) return Failure{fmt::format("flag '{}' cannot be repeated", f.name)};
    seen[t.flag] = true;
    if (f.action != Action::none) {
      // For "--version --help" the version is printed, as the first action on the line is kept.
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
        // A "--" taken as the value of a flag stops the scan above while tokenize() reads on, so
        // the action can still arrive here, without words.
        return Document{completions(c, {}), true};
      case Action::version:
        return Document{c.versionText + "\n", false};
      case Action::none:
        break;
    }
  }

  for (std::size_t i = 0; i < c.flags.size(); ++i) {
    // Held back until no document was asked for, so "--help" alone is a full command line.
    if (c.flags[i].required && !given[i]) {
      return Failure{fmt::format("required flag --{} not provided", c.flags[i].name)};
    }
  }
  return parsed;
}

// Exact decimal reading without floating point: the digits are collected as text, the exponent
// moves the place of the point, and the digits before it become the result. The rest is cut off,
// so "-1.9" gives -1 and "0.9" gives 0.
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
    // The exponent only shifts the point: "25e-1" has digits "25" and point 2, which becomes 1,
    // and the result is 2.
    point += expNegative ? -exp : exp;
  }
  if (i != n) return std::nullopt;

  // Drop leading zeros, so that the digits before the point count the magnitude.
  std::size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  point -= static_cast<int64_t>(lead);
  if (digits.empty() || point <= 0) return 0;
  // The largest int64_t has 19 digits, so more whole digits cannot fit. Leading zeros are gone by
  // now, so they do not count against the limit.
  if (point > 19) return std::nullopt;
  uint64_t magnitude = 0;
  for (int64_t k = 0; k < point; ++k) {
    // Places past the last digit read as 0, which is how "1e3" becomes 1000 from the single digit
    // "1".
    uint64_t d = k < static_cast<int64_t>(digits.size()) ? uint64_t(digits[k] - '0') : 0;
    magnitude = magnitude * 10 + d;  // at most 19 digits: no wrap
  }
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one, so the limit here is kMax + 1.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// ---------------------------------------------------------------------------
// Documents

namespace {

std::string leftColumn(const Flag& f) {
  // Both forms of the start are six characters wide, so long names line up with or without a short
  // one. synopsis() relies on this width.
  std::string out = f.shortName ? fmt::format("  -{}, ", f.shortName) : std::string(6, ' ');
  out += negatable(f) ? "--[no-]" + f.name : "--" + f.name;
  if (f.kind != Kind::toggle) out += "=" + (f.placeholder.empty() ? "VALUE" : f.placeholder);
  return out;
}

std::string helpColumn(const Flag& f) {
  std::string out = f.help;
  const auto note = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  // A required flag shows no default, even if one is set. Otherwise switches read as on or off,
  // integers stand bare and texts are quoted.
  if (f.required) {
    note("(required)");
  } else if (f.defaultValue && f.action == Action::none) {
    if (f.kind == Kind::toggle) {
      note(*f.defaultValue == "true" ? "(default: on)" : "(default: off)");
    } else if (f.kind == Kind::integer) {
      note(fmt::format("(default: {})", *f.defaultValue));
    } else {
      note(fmt::format("(default: {})", log::quoted(*f.defaultValue)));
    }
  }
  return out;
}

std::string synopsis(const Command& c) {
  std::string out = c.name;
  for (const Flag& f : c.flags) {
    // Cuts the six characters of the short form or its padding, leaving for example "--url=VALUE".
    // Flags that are not required are covered by the closing "[<flags>]".
    if (f.required) out += " " + leftColumn(f).substr(6);
  }
  return out + " [<flags>]";
}

// Lists the flags that `show` selects, help texts aligned in a second column.
std::string flagTable(const Command& c, bool (*show)(const Flag&)) {
  constexpr std::size_t kColumn = 32;
  std::string out;
  for (const Flag& f : c.flags) {
    if (!show(f)) continue;
    std::string left = leftColumn(f);
    std::string help = helpColumn(f);
    // Keeps at least two spaces between the columns: a left part of 30 characters still shares the
    // line, one of 31 pushes its help text to the next line.
    if (left.size() + 2 > kColumn) {
      out += left + "\n" + std::string(kColumn, ' ') + help + "\n";
    } else {
      out += left + std::string(kColumn - left.size(), ' ') + help + "\n";
    }
  }
  return out;
}

bool listed(const Flag& f) {
  return !f.hidden;
}
bool documented(const Flag& f) {
  // Leaves out the flag that the completion scripts call. Other hidden flags pass, so that the
  // long help and the manual page can list them as advanced.
  return f.action != Action::completionBash;
}

// Escapes text for a manual page: backslashes and hyphens, and a leading dot or
// quote that would otherwise start a request.
std::string roff(std::string_view text) {
  // Built in one pass over the input, so the backslashes added here are not escaped a second time:
  // "a-b" becomes "a\-b".
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Changes ASCII letters alone and does not depend on the locale; other bytes stay as they are.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// A shell word that stands for `s` literally.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a backslashed one is
      // added and a new one is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// A shell function name made of the program name.
std::string functionName(std::string_view name) {
  std::string out = "_";
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    // Characters outside letters and digits become underscores, so "my-tool" gives
    // "_my_tool_complete". The underscore in front lets a name that starts with a digit work too.
    out += ok ? ch : '_';
  }
  return out + "_complete";
}

}  // namespace

std::string usage(const Command& c) {
  return fmt::format("usage: {}\n\n{}\n\nFlags:\n{}", synopsis(c), c.summary, flagTable(c, listed));
}

std::string longHelp(const Command& c) {
  std::string out = fmt::format("usage: {}\n\n{}\n\n{}\n\nFlags:\n{}", synopsis(c), c.summary,
                                c.description, flagTable(c, listed));
  // The lambda captures nothing, as flagTable() takes a plain function pointer. When it selects no
  // flag the table is empty and the heading is left out with it.
  std::string hidden = flagTable(c, [](const Flag& f) { return f.hidden && documented(f); });
  if (!hidden.empty()) out += "\nAdvanced flags:\n" + hidden;
  return out;
}

std::string manPage(const Command& c) {
  std::string out;
  // The name is escaped before it is put in capitals; the hyphen escape has no letters, so it
  // comes through unchanged.
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", upper(roff(c.name)),
                     roff(c.name), roff(c.version));
  // The name, an escaped hyphen and a one-line summary are the form that manual page indexers read
  // for their short descriptions.
  out += fmt::format(".SH NAME\n{} \\- {}\n", roff(c.name), roff(c.summary));
  out += fmt::format(".SH SYNOPSIS\n\\fB{}\\fR", roff(c.name));
  for (const Flag& f : c.flags) {
    if (f.required)
      out += fmt::format(" \\fB\\-\\-{}\\fR=\\fI{}\\fR", roff(f.name), roff(f.placeholder));
  }
  out += " [\\fIflags\\fR]\n";
  out += fmt::format(".SH DESCRIPTION\n{}\n", roff(c.description));
  const auto section = [&](std::string_view title, bool hidden) {
    out += fmt::format(".SH {}\n", title);
    for (const Flag& f : c.flags) {
      if (f.hidden != hidden || !documented(f)) continue;
      // After .TP the next line is the tag and the text that follows is indented under it. The
      // name, short form and placeholder must therefore stay on one line, which ends just before
      // the help text.
      out += ".TP\n";
      if (f.shortName) out += fmt::format("\\fB\\-{}\\fR, ", f.shortName);
      out += fmt::format("\\fB\\-\\-{}{}\\fR", negatable(f) ? "[no\\-]" : "", roff(f.name));
      if (f.kind != Kind::toggle) {
        out += fmt::format("=\\fI{}\\fR", roff(f.placeholder.empty() ? "VALUE" : f.placeholder));
      }
      // Escapes the finished help column, so hyphens and backslashes in an appended default are
      // covered as well.
      out += "\n" + roff(helpColumn(f)) + "\n";
    }
  };
  section("OPTIONS", false);
  section("ADVANCED OPTIONS", true);
  out +=
      ".SH EXIT STATUS\n"
      "0 after the help, version and other documents of the command line;\n"
      "1 after a command\\-line error, an error in the logging settings or a fatal error.\n";
  return out;
}

std::string bashCompletionScript(const Command& c) {
  std::string fn = functionName(c.name);
  // Doubled braces print as single ones, since fmt reads a single brace as a placeholder. The
  // script runs the program as it was typed and passes the words after it up to the cursor: with
  // COMP_CWORD 2 these are words 1 and 2. IFS is a newline because completions() writes one flag
  // per line, and "-o default" falls back to file names when there are none.
  return fmt::format(
      "# bash completion for {name}\n"
      "# Load it with: source <({name} --completion-script-bash)\n"
      "{fn}() {{\n"
      "    local IFS=$'\\n'\n"
      "    COMPREPLY=($(\"${{COMP_WORDS[0]}}\" --completion-bash "
      "\"${{COMP_WORDS[@]:1:COMP_CWORD}}\" 2>/dev/null))\n"
      "    return 0\n"
      "}}\n"
      "complete -o default -F {fn} {quoted}\n",
      fmt::arg("name", c.name), fmt::arg("fn", fn), fmt::arg("quoted", shellQuoted(c.name)));
}

std::string zshCompletionScript(const Command& c) {
  std::string fn = functionName(c.name);
  // In zsh `words` counts from 1, so the arguments start at 2 and end with the word under the
  // cursor. The (@f) flag splits the output by line, and the ":#" step drops empty entries, so
  // that no output counts as no candidates and file names are offered. The "--" after compadd
  // keeps candidates that begin with dashes from being read as its options.
  return fmt::format(
      "#compdef {name}\n"
      "# zsh completion for {name}\n"
      "# Load it after compinit with: source <({name} --completion-script-zsh)\n"
      "{fn}() {{\n"
      "  local -a candidates\n"
      "  candidates=(\"${{(@f)$(\"${{words[1]}}\" --completion-bash \"${{(@)words[2,CURRENT]}}\" "
      "2>/dev/null)}}\")\n"
      "  candidates=(${{candidates:#}})\n"
      "  if (( ${{#candidates}} )); then\n"
      "    compadd -- \"${{candidates[@]}}\"\n"
      "  else\n"
      "    _files\n"
      "  fi\n"
      "}}\n"
      "compdef {fn} {quoted}\n",
      fmt::arg("name", c.name), fmt::arg("fn", fn), fmt::arg("quoted", shellQuoted(c.name)));
}

std::string completions(const Command& c, std::span<const std::string> words) {
  std::string_view current = words.empty() ? std::string_view{} : std::string_view(words.back());
  // The word being typed is kept apart from the ones before it, so a flag typed in full does not
  // count as already used and is still offered.
  std::span<const std::string> before = words.empty() ? words : words.first(words.size() - 1);
  // bash splits --name=value at the '=' into three words.
  if (current == "=" || (!before.empty() && before.back() == "=")) return {};
  // Covers a shell that passes "--name=value" as one word: the value is being typed, and an empty
  // answer lets the scripts offer file names.
  if (current.find('=') != std::string_view::npos) return {};
  if (!before.empty() && before.back().starts_with("--")) {
    std::size_t f = findLong(c, std::string_view(before.back()).substr(2));
    if (f != kNoFlag && c.flags[f].kind != Kind::toggle) return {};  // a value comes next
  }
  // An empty word or a single dash goes on, and both match every long flag; a plain word gets no
  // suggestions.
  if (!current.empty() && !current.starts_with("-")) return {};
  std::string out;
  for (const Flag& f : c.flags) {
    if (f.hidden) continue;
    std::string word = "--" + f.name;
    bool used = std::any_of(before.begin(), before.end(), [&](const std::string& w) {
      // Matches the bare name, which is also what bash leaves after splitting at the '=', and the
      // joined form.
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
  for (const Token& t : tokenize(c, args).tokens) {
    // Switches carry no value, so there is no argument to index.
    if (t.valueArg == kNoFlag) continue;
    if (std::find(names.begin(), names.end(), c.flags[t.flag].name) == names.end()) continue;
    // Each value is cut at its own offset, so the result has as many arguments as the input and
    // keeps the flag names readable.
    out[t.valueArg] = out[t.valueArg].substr(0, t.valueOffset) + std::string(mask);
  }
  return out;
}

std::string errorLine(std::string_view program, std::string_view message) {
  return fmt::format("{}: error: {}, try --help\n", program, message);
}

std::string invocationName(std::string_view argv0, std::string_view fallback) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  // With "bin/tool" the slash is at 3 and the first four characters go. A name without a slash is
  // used as it is, and an empty one gives the fallback.
  if (auto slash = argv0.rfind('/'); slash != std::string_view::npos && argv0.size() > 1) {
    argv0.remove_prefix(slash + 1);
  }
  return std::string(argv0.empty() ? fallback : argv0);
}

}  // namespace florim::flags
