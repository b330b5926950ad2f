// The command: help and usage texts, and Execute's parse, dispatch and statuses.
#include "cmd/command.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tabrix::cmd {

Command::Command(std::string use, std::string description, RunFunc run)
    : use_(std::move(use)), description_(std::move(description)), run_(std::move(run)) {
  flags_.Bool(&help_, "help", 'h', false, "help for " + Name());
}

std::string Command::Name() const {
  return use_.substr(0, use_.find(' '));
}

std::string Command::Usage() const {
  return fmt::format("Usage:\n  {} [flags]\n\nFlags:\n{}", use_, flags_.Usages());
}

std::string Command::Help() const {
  return fmt::format("{}\n\n{}", description_, Usage());
}

namespace {

// Help and error output is best effort: there is nowhere left to report a
// failed write to.
void Write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

int Command::Execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  Result<std::vector<std::string>> positional = flags_.Parse(args);
  if (!positional) {
    Write(err, fmt::format("Error: {}\n{}\n", positional.error().text, Usage()));
    return 1;
  }
  if (help_) {
    Write(out, Help());
    return 0;
  }
  if (Status s = run_(*positional); !s) {
    Write(err, s.error().text + "\n");
    return 2;
  }
  return 0;
}

std::vector<std::string> ArgumentsAfterName(int argc, const char* const* argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace tabrix::cmd
