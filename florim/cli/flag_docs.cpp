// The documents of florim's command line: usage, long help, the manual page and the
// bash and zsh completion scripts, all generated from the flags themselves.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "cli/flags.h"
#include "log/log_value.h"

namespace florim::flags {

namespace {

// The short-name part is six characters wide either way, as in "  -h, " or six spaces, so the long
// names line up. synopsis cuts off exactly those six, so the two must change together.
std::string leftColumn(const Flag& f) {
  std::string out = f.shortName ? fmt::format("  -{}, ", f.shortName) : std::string(6, ' ');
  out += negatable(f) ? "--[no-]" + f.name : "--" + f.name;
  if (f.kind != Kind::toggle) out += "=" + (f.placeholder.empty() ? "VALUE" : f.placeholder);
  return out;
}

// Adds at most one note to the help text. Being required wins over a default, and a flag with an
// action shows no default even if it has one.
std::string helpColumn(const Flag& f) {
  std::string out = f.help;
  const auto note = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (f.required) {
    note("(required)");
  } else if (f.defaultValue && f.action == Action::none) {
    if (f.kind == Kind::toggle) {
      // Any default other than the exact text "true" is shown as off.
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
    // Hidden flags are not skipped here: a required one still belongs in the usage line.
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
    // At least two spaces must separate the columns. A left part of 30 characters still shares its
    // line with the help; one of 31 gets a line to itself, and the help starts on the next,
    // indented by 32.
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
// Independent of hidden: this leaves out just the flag that the generated completion scripts call.
bool documented(const Flag& f) {
  return f.action != Action::completionBash;
}

// Escapes text for a manual page: backslashes and hyphens, and a leading dot or
// quote that would otherwise start a request.
std::string roff(std::string_view text) {
  std::string out;
  // \& prints nothing, but it keeps the dot or quote from being the first character of the line.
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
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// A shell word that stands for `s` literally.
std::string shellQuoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// A shell function name made of the program name.
std::string functionName(std::string_view name) {
  // The leading underscore keeps the name valid when the program name starts with a digit; my-tool
  // gives _my_tool_complete.
  std::string out = "_";
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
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
  // The lambda captures nothing, so it converts to the plain function pointer flagTable takes.
  // With no such flags the table is empty and the heading is dropped too.
  std::string hidden = flagTable(c, [](const Flag& f) { return f.hidden && documented(f); });
  if (!hidden.empty()) out += "\nAdvanced flags:\n" + hidden;
  return out;
}

std::string manPage(const Command& c) {
  std::string out;
  out += fmt::format(".TH {} 1 \"\" \"{} {}\" \"User Commands\"\n", upper(roff(c.name)),
                     roff(c.name), roff(c.version));
  out += fmt::format(".SH NAME\n{} \\- {}\n", roff(c.name), roff(c.summary));
  out += fmt::format(".SH SYNOPSIS\n\\fB{}\\fR", roff(c.name));
  for (const Flag& f : c.flags) {
    if (f.required)
      out += fmt::format(" \\fB\\-\\-{}\\fR=\\fI{}\\fR", roff(f.name), roff(f.placeholder));
  }
  out += " [\\fIflags\\fR]\n";
  out += fmt::format(".SH DESCRIPTION\n{}\n", roff(c.description));
  // Called once for each value of hidden, so every documented flag lands in exactly one section.
  // The heading is written even when no flag follows it.
  const auto section = [&](std::string_view title, bool hidden) {
    out += fmt::format(".SH {}\n", title);
    for (const Flag& f : c.flags) {
      if (f.hidden != hidden || !documented(f)) continue;
      // .TP takes the next line as the tag and what follows as its indented text, so the flag's
      // names must stay on one line and the help must start a new one.
      out += ".TP\n";
      if (f.shortName) out += fmt::format("\\fB\\-{}\\fR, ", f.shortName);
      out += fmt::format("\\fB\\-\\-{}{}\\fR", negatable(f) ? "[no\\-]" : "", roff(f.name));
      if (f.kind != Kind::toggle) {
        out += fmt::format("=\\fI{}\\fR", roff(f.placeholder.empty() ? "VALUE" : f.placeholder));
      }
      out += "\n" + roff(helpColumn(f)) + "\n";
    }
  };
  section("OPTIONS", false);
  section("ADVANCED OPTIONS", true);
  // The section's text goes in as roff, unescaped, and has to end with its own newline for the
  // next .SH to start a line.
  for (const ManSection& s : c.manSections) out += fmt::format(".SH {}\n{}", s.title, s.roff);
  return out;
}

std::string bashCompletionScript(const Command& c) {
  std::string fn = functionName(c.name);
  // Doubled braces come out of fmt as single ones. Splitting on newlines alone keeps a candidate
  // with spaces whole. The slice starts after the program name and is COMP_CWORD words long, so it
  // ends with the word being completed: with the cursor on the second argument, two words are
  // passed. Without candidates, -o default falls back to file names.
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
  // zsh counts words from 1, so words[1] is the program and the slice from 2 to CURRENT its
  // arguments up to the cursor. Output is split by line and empty elements are removed; otherwise
  // a run that prints nothing could count as one candidate and _files would not be reached. The --
  // lets compadd accept candidates that begin with a hyphen.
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

}  // namespace florim::flags
