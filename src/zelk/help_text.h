// The help pages of the zelk command line: for each command what it does,
// its usage lines, exit statuses, environment and an example. The option
// lists come from the parser; everything else is here, so the pages are
// kept in one place.
#pragma once

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace zelk {

// Formats `zelk --help`, `zelk <command> --help` and `zelk help [command]`
// with the texts of this module. Set it on the top-level app before the
// commands are added: they inherit it.
std::shared_ptr<CLI::Formatter> help_formatter();

// The help page of the app (the top level or one command), as --help
// prints it.
std::string help_page(const CLI::App& app);

}  // namespace zelk
