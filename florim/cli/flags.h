// The command-line grammar of florim: long flags (--name=value, --name value,
// --name for a switch and --no-name to turn it off), the -h short form, defaults,
// required and hidden flags, and the documents the parser itself offers: usage,
// long help, a manual page, bash and zsh completion scripts and completions.
//
// parse() only returns values: what to set, a document to print, or an error
// message. Printing and exiting are left to main().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace florim::flags {

enum class Kind { text, integer, toggle };

// What a flag of the parser itself does when given.
enum class Action {
  none,
  help,
  helpLong,
  helpMan,
  completionScriptBash,
  completionScriptZsh,
  completionBash,
  version
};

struct Flag {
  std::string name;
  std::string help;
  Kind kind = Kind::text;
  std::optional<std::string> defaultValue;  // none: the setting keeps its empty value
  bool required = false;
  bool hidden = false;
  char shortName = 0;
  std::string placeholder;  // shown as --name=PLACEHOLDER
  Action action = Action::none;
};

// The parser's own flags, in registration order: help, help-long, help-man,
// completion-script-bash, completion-script-zsh and the hidden completion-bash.
std::vector<Flag> parserFlags();
// The version flag; its output is Command::versionText.
Flag versionFlag();

// A section of the manual page after the options: its title and its text, already in
// roff (the program's own words, so no escaping is applied).
struct ManSection {
  std::string title;
  std::string roff;
};

struct Command {
  std::string name;         // the invocation name, used in usage, errors and scripts
  std::string summary;      // one line: what the program does
  std::string description;  // a paragraph for the long help and the manual page
  std::string version;      // a short version for the manual page header
  std::string versionText;  // what --version prints
  std::vector<Flag> flags;  // every flag, in registration order
  std::vector<ManSection> manSections;  // the manual page's sections after the options
};

using Value = std::variant<std::string, int64_t, bool>;

// One value to store: `flag` indexes Command::flags.
struct Assignment {
  std::size_t flag;
  Value value;
  bool operator==(const Assignment&) const = default;
};

// The defaults of the flags not given, in registration order, then the values
// given on the command line, in command-line order. Applying them in this order
// lets the later of two flags bound to one setting win.
struct Parsed {
  std::vector<Assignment> assignments;
  std::vector<bool> given;  // by flag index: named on the command line
};

// A document to print; the process then ends with status 0.
struct Document {
  std::string text;
  bool toStdout = false;  // else standard error
};

// A command-line error, without the program name and the ", try --help".
struct Failure {
  std::string message;
};

using Outcome = std::variant<Parsed, Document, Failure>;

// Parses the arguments that follow the program name.
Outcome parse(const Command& command, std::span<const std::string> args);

// Reads decimal floating-point text (optional sign, digits with an optional
// fraction, optional exponent) and truncates it toward zero. Nullopt for any other
// text and for values whose truncation does not fit a signed 64-bit integer.
std::optional<int64_t> parseInteger(std::string_view text);

// True for a switch that also takes the --no-name form.
bool negatable(const Flag& flag);

// The documents, generated from the flags (flag_docs.cpp).
std::string usage(const Command& command);
std::string longHelp(const Command& command);
std::string manPage(const Command& command);
std::string bashCompletionScript(const Command& command);
std::string zshCompletionScript(const Command& command);
// The flags that may follow `words`, the last of which is the word being typed.
std::string completions(const Command& command, std::span<const std::string> words);

// `args` with the values of the flags named in `names` replaced by `mask`, in the
// --name=value form and in the two-argument form, read as parse() reads them.
std::vector<std::string> maskValues(const Command& command, std::span<const std::string> args,
                                    std::span<const std::string_view> names, std::string_view mask);

// "<program>: error: <message>, try --help\n"
std::string errorLine(std::string_view program, std::string_view message);

// The last element of the path the program was started by.
std::string invocationName(std::string_view argv0, std::string_view fallback);

}  // namespace florim::flags
