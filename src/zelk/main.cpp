// The zelk command line: the listener itself ("poll") and small tools to send
// messages, schedule alarms and inspect or stop listeners.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/diag.h"
#include "common/exit_status.h"
#include "common/fatal.h"
#include "platform/platform.h"
#include "zelk/closest_word.h"
#include "zelk/commands.h"
#include "zelk/help_text.h"
#include "zelk/operator_text.h"
#include "zelk/poll.h"

namespace zelk {

// The commands, in the order zelk --help lists them. Each is defined in its
// own file, help below.
extern const Command kPollCommand;
extern const Command kSendCommand;
extern const Command kPulseCommand;
extern const Command kPulsesCommand;
extern const Command kInboxCommand;
extern const Command kHistoryCommand;
extern const Command kAgentsCommand;
extern const Command kStatusCommand;
extern const Command kStopCommand;
extern const Command kIdsCommand;
extern const Command kHelpCommand;

namespace {

// One row a line, kept so by hand: a new command adds one.
// clang-format off
constexpr const Command* kCommands[] = {
    &kPollCommand,
    &kSendCommand,
    &kPulseCommand,
    &kPulsesCommand,
    &kInboxCommand,
    &kHistoryCommand,
    &kAgentsCommand,
    &kStatusCommand,
    &kStopCommand,
    &kIdsCommand,
    &kHelpCommand,
};
// clang-format on

std::string command_names() {
  std::string names;
  for (const Command* command : kCommands) {
    if (command->hidden) continue;
    names += (names.empty() ? "" : ", ") + std::string(command->name);
  }
  return names;
}

// "Did you mean" names the nearest command that --help lists.
int unknown_command(const std::string& word) {
  std::vector<std::string> names;
  for (const Command* command : kCommands) {
    if (!command->hidden) names.emplace_back(command->name);
  }
  const auto meant = closest_word(word, names);
  say("unknown command '" + word + "' (commands: " + command_names() + ")" +
      (meant ? "; did you mean '" + *meant + "'?" : ""));
  write_stderr("Run with --help for more information.\n");
  return kExitUsage;
}

// The hint for an unexpected word that begins with "-" where a text may
// follow: it was taken for an option.
std::string dash_hint(const CLI::App& command, std::string_view what) {
  const auto extras = command.remaining();
  if (extras.empty() || extras.front().size() < 2 ||
      extras.front().front() != '-') {
    return "";
  }
  return "unknown option '" + extras.front() + "'; to give " +
         std::string(what) + " that begins with \"-\", put \"--\" before it";
}

// A command of the table as added to the parser.
struct Added {
  const Command* command;
  const CLI::App* app;
  CommandRun run;
};

// Says why the arguments were refused: the usage error's status.
int refuse(const CLI::App& app, const std::vector<Added>& added,
           const CLI::ParseError& e, const std::string& first_word) {
  // For a first word that is neither a command nor --help/--version,
  // CLI11 would only say that a subcommand is required.
  std::string hint;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    for (const Added& a : added) {
      if (!a.command->text_operand.empty() && *a.app) {
        hint = dash_hint(*a.app, a.command->text_operand);
      }
    }
  }
  if (!hint.empty()) {
    say(hint);
  } else if (!app.get_subcommands().empty() || first_word.empty()) {
    say(e.what());
  } else if (first_word.front() == '-') {
    say("unknown option '" + first_word + "'");
  } else {
    return unknown_command(first_word);
  }
  write_stderr("Run with --help for more information.\n");
  return kExitUsage;
}

int run(std::vector<std::string> args) {
  CLI::App app{
      "zelk: the drav listener. It runs beside one agent session, waits for "
      "messages from other listeners, alarms and stop requests, and writes "
      "event lines for the agent on standard output."};
  app.name("zelk");
  app.formatter(help_formatter(&kZelkPage));
  app.set_version_flag("--version",
                       std::string("zelk (drav v") + kVersion + ")",
                       "Print \"zelk (drav v<version>)\" and exit");
  app.require_subcommand(1);
  std::vector<Added> added;
  for (const Command* command : kCommands) {
    CLI::App* sub = app.add_subcommand(std::string(command->name),
                                       std::string(command->summary));
    sub->formatter(help_formatter(command->hidden ? nullptr : &command->page));
    if (command->hidden) sub->group("");  // an empty group keeps it out
    added.push_back({command, sub, command->add(*sub)});
  }

  std::reverse(args.begin(), args.end());
  const std::string first_word = args.empty() ? std::string() : args.back();
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return refuse(app, added, e, first_word);
  }
  for (const Added& a : added) {
    if (*a.app) return a.run();
  }
  return kExitUsage;
}

// zelk help [<command>]: the page that --help prints.
struct HelpRequest {
  const CLI::App* app = nullptr;  // zelk itself
  std::string topic;
};

void add_help_options(CLI::App& cmd, HelpRequest& request) {
  request.app = cmd.get_parent();
  cmd.add_option("command", request.topic, "A command")->type_name("COMMAND");
}

int run_help(const HelpRequest& request) {
  const CLI::App* topic = request.app;
  if (!request.topic.empty()) {
    try {
      topic = request.app->get_subcommand(request.topic);
    } catch (const CLI::OptionNotFound&) {
      return unknown_command(request.topic);
    }
  }
  return print_out(help_page(*topic)) ? kExitDone : kExitFailed;
}

}  // namespace

const Command kHelpCommand = {
    .name = "help",
    .summary = "Print the help of zelk or of one command",
    // clang-format off
    .page = {
     "Print the help page of zelk, or of one command (the same as\n"
     "\"zelk <command> --help\").\n",
     "zelk help [<command>]\n",
     "Exit status:\n"
     "  0    printed\n"
     "  1    the page could not be written\n"
     "  2    unknown command\n"
     "\n"
     "Example:\n"
     "  zelk help send\n"},
    // clang-format on
    .add = bind_request<HelpRequest, add_help_options, run_help>,
};

}  // namespace zelk

int main(int argc, char** argv) {
  int status = zelk::kFatalExitStatus;
  try {
    auto args = zelk::platform::init_process(argc, argv);
    args.erase(args.begin());
    status = zelk::run(std::move(args));
  } catch (const zelk::FatalStop& e) {
    zelk::print_warning(e.what());
  } catch (const std::exception& e) {
    // Not expected (memory exhausted, say): a fatal stop that says so,
    // rather than an abort.
    zelk::print_warning(std::string("internal error: ") + e.what());
  }
  // Skip static destructors: nothing must run after the process decided to
  // end.
  zelk::platform::exit_process(status);
}
