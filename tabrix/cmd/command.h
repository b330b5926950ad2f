// The program's command: its use line, description and flags, the help and
// usage texts, and Execute, which parses the arguments and runs the command.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "internal/error.h"

namespace tabrix::cmd {

class Command {
 public:
  // Runs the command with its positional arguments.
  using RunFunc = std::function<Status(const std::vector<std::string>& args)>;

  // The command's name is the first word of use. The command has its own help
  // flag, -h/--help.
  Command(std::string use, std::string description, RunFunc run);

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Flags of this command, bound to settings fields by their Flags operations.
  FlagSet& PersistentFlags() { return flags_; }

  std::string Name() const;
  // The description, an empty line and the usage.
  std::string Help() const;
  // "Usage:", the use line, an empty line, "Flags:" and one line per flag.
  std::string Usage() const;

  // Parses args (without the program name). A flag error goes to err with the
  // usage and gives status 1; help goes to out and gives 0. Otherwise runs the
  // command: 0 on success, 2 after writing the failure's text to err.
  int Execute(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

 private:
  std::string use_;
  std::string description_;
  RunFunc run_;
  FlagSet flags_;
  bool help_ = false;
};

// The arguments after the program's name, as Execute takes them. A program may
// be started with argc 0, without even its name: then there are none.
std::vector<std::string> ArgumentsAfterName(int argc, const char* const* argv);

}  // namespace tabrix::cmd
