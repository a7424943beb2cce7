// The command lines and environment block that CreateProcessW takes, built
// from UTF-8 text. Portable, so that both builds test them; only the Win32
// side of the seam starts processes with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::platform {

// Both command lines start with the program in double quotes, taken as a
// whole: the C runtimes read the first argument up to the next quote,
// without escapes. Then comes a space and each argument in turn.

// The hand-off's command line, "\"exe\" \"arg1\" \"arg2\"" plus a
// terminating NUL, in UTF-16: every argument in double quotes and nothing
// escaped. Callers pass only fixed words and listener ids, which hold no
// double quote.
std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args);

// Every other child's command line, without a terminating NUL: an argument
// is quoted when it is empty or holds white space or a quote, with
// backslashes doubled before a quote (and before the closing one), so that
// CommandLineToArgvW and the C runtimes give back exactly the arguments.
std::u16string argv_command_line(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args);

// "name=value\0" per variable in the given order, then one more NUL, in
// UTF-16; not sorted. nullopt for an empty list (the child then inherits
// this process's environment).
std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace zelk::platform
