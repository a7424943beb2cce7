// The commands of the zelk command line. Each command's file defines one
// Command (its name, texts, options and what runs it); main.cpp lists them
// in its table and runs the one the arguments name. A command's request,
// its option registration and its argument checks live in its own file.
// Data goes to standard output (one JSON document with --json), notes and
// results to standard error as "zelk: ..." lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "common/exit_status.h"
#include "zelk/help_text.h"

namespace zelk {

// What runs a command once the parse has chosen it: it checks the
// arguments and does the work, returning the process's exit status.
using CommandRun = std::function<int()>;

struct Command {
  std::string_view name;
  std::string_view summary;  // its line in zelk --help
  HelpPage page = {};        // its --help page; unused when hidden
  // Left out of zelk --help and the command list (shell completion's own).
  bool hidden = false;
  // What the text operand is ("a message"), for commands whose text may
  // begin with "-": an unknown option then gets a hint about "--".
  std::string_view text_operand = {};
  // Adds the operands and options to `command`, bound to a request that
  // the returned function owns and runs.
  CommandRun (*add)(CLI::App& command) = nullptr;
};

// The `add` of a command whose request is a Request: add_options binds the
// operands and options into a fresh one (std::optional members for those
// that may be left out), run gets it as the parse filled it.
template <class Request, void (*add_options)(CLI::App&, Request&),
          int (*run)(const Request&)>
CommandRun bind_request(CLI::App& command) {
  auto request = std::make_shared<Request>();
  add_options(command, *request);
  return [request] { return run(*request); };
}

// Takes a whole number from lo to hi; the refusal names what it counts.
CLI::Validator whole_number(std::uint64_t lo, std::uint64_t hi,
                            const std::string& unit);

}  // namespace zelk
