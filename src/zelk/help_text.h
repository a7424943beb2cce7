// The help pages of the zelk command line: for each command what it does,
// its usage lines, exit statuses, environment and an example. The option
// lists come from the parser; each command's page is in its entry (see
// commands.h), zelk's own here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace zelk {

struct HelpPage {
  std::string_view about;   // what it does, before the usage lines
  std::string_view usage;   // one or more lines, each without "Usage:"
  std::string_view footer;  // exit statuses, environment, example
};

// Footer lines that several pages share.
#define ZELK_HOME_VAR \
  "  DRAV_HOME    the drav home (default: see zelk --help)\n"
#define ZELK_NO_COLOR_VAR \
  "  NO_COLOR     set and not empty: status and warning lines without colour\n"
#define ZELK_FATAL_STATUS \
  "  101  fatal stop: no home can be determined or made (see zelk --help)\n"
#define ZELK_USAGE_STATUS \
  "  2    usage error: unknown option, missing or invalid argument\n"

extern const HelpPage kZelkPage;  // zelk --help

// Formats the help of one app (the top level or one command) with `page`;
// with null, in CLI11's own layout. Set it on each app: a command inherits
// its parent's when added.
std::shared_ptr<CLI::Formatter> help_formatter(const HelpPage* page);

// The help page of the app, as --help prints it.
std::string help_page(const CLI::App& app);

}  // namespace zelk
