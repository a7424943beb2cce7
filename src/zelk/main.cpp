// The zelk command line: the listener itself ("poll") and small tools to send
// messages, schedule alarms and inspect or stop listeners.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "diag.h"
#include "exit_status.h"
#include "fatal.h"
#include "help_text.h"
#include "operator_text.h"
#include "platform/platform.h"
#include "poll.h"
#include "types.h"

namespace zelk {
namespace {

std::string command_names(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App* sub) {
         return !sub->get_group().empty();  // hidden ones stay hidden
       })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// Takes a whole number from lo to hi; the refusal names what it counts.
CLI::Validator whole_number(std::uint64_t lo, std::uint64_t hi,
                            const std::string& unit) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        auto [at, ec] = std::from_chars(text.data(), end, value);
        if (ec == std::errc() && at == end && value >= lo && value <= hi) {
          return "";
        }
        return "a number of " + unit + " from " + std::to_string(lo) + " to " +
               std::to_string(hi) + " is expected, not \"" + text + "\"";
      },
      "");
}

// The hint for an unexpected word that begins with "-" where a text may
// follow: it was taken for an option.
std::string dash_hint(const CLI::App& command, const std::string& what) {
  const auto extras = command.remaining();
  if (extras.empty() || extras.front().size() < 2 ||
      extras.front().front() != '-') {
    return "";
  }
  return "unknown option '" + extras.front() + "'; to give " + what +
         " that begins with \"-\", put \"--\" before it";
}

int run(std::vector<std::string> args) {
  CLI::App app{
      "zelk: the drav listener. It runs beside one agent session, waits for "
      "messages from other listeners, alarms and stop requests, and writes "
      "event lines for the agent on standard output."};
  app.name("zelk");
  app.formatter(help_formatter());
  app.set_version_flag("--version",
                       std::string("zelk (drav v") + kVersion + ")",
                       "Print \"zelk (drav v<version>)\" and exit");
  app.require_subcommand(1);

  PollOptions poll;
  auto* poll_cmd = app.add_subcommand(
      "poll", "Run the listener for an id in the foreground");
  poll_cmd->add_option("id", poll.id, "Listener id")
      ->type_name("ID")
      ->required();
  poll_cmd
      ->add_option("mode", poll.mode,
                   "Delivery mode, recorded in the session record and "
                   "the status file")
      ->type_name("MODE")
      ->capture_default_str();
  // Both may be given: psyche then wins, in the record and for a successor.
  poll_cmd->add_flag("--live", poll.live,
                     "Record the perch state \"live\" and the working "
                     "directory; later starts keep it");
  poll_cmd->add_flag("--psyche", poll.psyche,
                     "Record the perch state \"psyche\" and print events "
                     "whole, never split; wins over --live");
  poll_cmd->add_flag("--force", poll.force,
                     "Prepare the perch afresh (a running listener of the id "
                     "still refuses the start)");
  poll_cmd
      ->add_option("--poll-ms", poll.poll_ms,
                   "Poll interval, 1 to 86400000 (default 500)")
      ->option_text("MILLISECONDS")
      ->check(whole_number(1, 86400000, "milliseconds"));
  std::string session_id;
  auto* session_opt =
      poll_cmd->add_option("--session-id", session_id, "Agent session id")
          ->type_name("ID");
  std::uint64_t pulse_secs = 0;
  auto* pulse_opt = poll_cmd->add_option(
      "--pulse-secs", pulse_secs,
      "Pulse deadline: print PULSE_TRIGGER and end this many seconds after "
      "the start");
  pulse_opt->type_name("SECONDS");
  poll_cmd->add_flag("--deliver-once", poll.deliver_once,
                     "End after the first delivery of queued messages");

  std::vector<std::string> send_words, send_to;
  std::string send_recipient, from;
  auto* send_cmd = app.add_subcommand(
      "send",
      "Send a message to listeners (each directly, else into its spool)");
  // Filled in order: without --to the recipient comes first.
  send_cmd
      ->add_option("recipient", send_recipient,
                   "The recipient's listener id (leave it out when --to "
                   "names the recipients)")
      ->type_name("ID");
  send_cmd
      ->add_option("message", send_words,
                   "The message text, one argument; - reads it from standard "
                   "input; after --, it may begin with -")
      ->type_name("TEXT");
  send_cmd
      ->add_option("--to", send_to,
                   "A recipient listener id; repeat for several")
      ->type_name("ID")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  send_cmd->add_option("--from", from, "Sender listener id")->type_name("ID");

  std::string pulse_id;
  std::vector<std::string> pulse_words;
  std::string at, in;  // checked by run_pulse
  bool cancel = false, cancel_all = false;
  std::string match;
  auto* pulse_cmd = app.add_subcommand(
      "pulse", "Schedule an alarm for a listener, or cancel pending ones");
  pulse_cmd->add_option("id", pulse_id, "Listener id")
      ->type_name("ID")
      ->required();
  pulse_cmd->add_option("message", pulse_words,
                        "The alarm text; with --cancel, the indices that "
                        "zelk pulses shows");
  auto* at_opt =
      pulse_cmd
          ->add_option(
              "--at", at,
              "Due time: Unix seconds, 2027-01-01T10:00[Z|+01:00] or HH:MM")
          ->option_text("TIME");
  auto* in_opt =
      pulse_cmd
          ->add_option("--in", in,
                       "Due after this long: 90 (seconds), 90s, 10m, 1h30m, 2d")
          ->option_text("DURATION");
  at_opt->excludes(in_opt);
  auto* cancel_flag =
      pulse_cmd->add_flag("--cancel", cancel, "Remove pending alarms instead");
  auto* all_flag = pulse_cmd->add_flag("--all", cancel_all,
                                       "With --cancel: every pending alarm");
  auto* match_opt = pulse_cmd->add_option(
      "--match", match, "With --cancel: alarms whose message contains this");
  all_flag->needs(cancel_flag);
  match_opt->needs(cancel_flag)->option_text("TEXT");
  cancel_flag->excludes(at_opt)->excludes(in_opt);

  PulsesRequest pulses;
  bool pulses_no_legend = false;
  auto* pulses_cmd = app.add_subcommand(
      "pulses", "List a listener's pending alarms in due order");
  auto* pulses_id_opt =
      pulses_cmd->add_option("id", pulses.id, "Listener id")->type_name("ID");
  auto* pulses_all_flag = pulses_cmd->add_flag(
      "--all", pulses.all,
      "Every listener's pending alarms in this home, soonest first");
  pulses_all_flag->excludes(pulses_id_opt);
  pulses_cmd->add_flag("--json", pulses.json, "One JSON document");
  pulses_cmd->add_flag("--no-legend", pulses_no_legend,
                       "Leave out the header line that a terminal shows");

  std::string inbox_id;
  bool inbox_json = false;
  auto* inbox_cmd = app.add_subcommand(
      "inbox", "List the messages waiting in a listener's spool (read only)");
  inbox_cmd->add_option("id", inbox_id, "Listener id")
      ->type_name("ID")
      ->required();
  inbox_cmd->add_flag("--json", inbox_json, "One JSON document, bodies whole");
  bool inbox_no_legend = false;
  inbox_cmd->add_flag("--no-legend", inbox_no_legend,
                      "Leave out the header line that a terminal shows");

  HistoryRequest history;
  std::string history_from;
  std::int64_t history_since = 0;
  auto* history_cmd = app.add_subcommand(
      "history",
      "List the messages a listener has printed to its agent (read only)");
  history_cmd->add_option("id", history.id, "Listener id")
      ->type_name("ID")
      ->required();
  history_cmd
      ->add_option("--limit", history.limit,
                   "Show the newest N messages; 0 for all (default 20)")
      ->type_name("N");
  auto* history_from_opt = history_cmd->add_option(
      "--from", history_from,
      "Only messages from this listener id (\"\" for no sender)");
  history_from_opt->type_name("ID");
  auto* history_since_opt = history_cmd->add_option(
      "--since", history_since,
      "Only messages printed at or after this time (Unix seconds)");
  history_since_opt->type_name("TIME");
  history_cmd->add_flag("--json", history.json,
                        "One JSON document, bodies whole (with --follow, "
                        "one object a line)");
  history_cmd->add_flag("--follow,-f", history.follow,
                        "Then print each message as the listener prints it, "
                        "until interrupted");
  bool history_no_legend = false;
  history_cmd->add_flag("--no-legend", history_no_legend,
                        "Leave out the header line that a terminal shows");

  bool agents_json = false, prune = false;
  auto* agents_cmd = app.add_subcommand(
      "agents", "List the registered listeners of this home");
  agents_cmd->add_flag("--json", agents_json, "One JSON document");
  bool agents_no_legend = false;
  agents_cmd->add_flag("--no-legend", agents_no_legend,
                       "Leave out the header line that a terminal shows");
  agents_cmd->add_flag("--prune", prune,
                       "Remove rows whose process is gone and whose address "
                       "refuses connections");

  std::string status_id;
  bool status_json = false;
  auto* status_cmd = app.add_subcommand(
      "status", "Show a listener's session record, markers, queue and alarms");
  status_cmd->add_option("id", status_id, "Listener id")
      ->type_name("ID")
      ->required();
  status_cmd->add_flag("--json", status_json, "One JSON document");
  std::string stop_id;
  auto* stop_cmd = app.add_subcommand("stop", "Ask a running listener to stop");
  stop_cmd->add_option("id", stop_id, "Listener id")
      ->type_name("ID")
      ->required();
  std::uint32_t stop_wait = 5;
  auto* stop_wait_opt =
      stop_cmd
          ->add_option("--wait", stop_wait,
                       "Wait until the listener has ended, at most SECONDS "
                       "(default 5); status 1 when it has not")
          ->option_text("[SECONDS]")
          ->expected(0, 1)
          ->default_str("5")
          ->check(whole_number(0, 86400, "seconds"));
  // For shell completion; an empty group keeps it out of --help.
  auto* ids_cmd = app.add_subcommand("__ids", "Print the known listener ids");
  ids_cmd->group("");

  std::string help_topic;
  auto* help_cmd =
      app.add_subcommand("help", "Print the help of zelk or of one command");
  help_cmd->add_option("command", help_topic, "A command")
      ->type_name("COMMAND");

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
    // For a first word that is neither a command nor --help/--version,
    // CLI11 would only say that a subcommand is required.
    std::string hint;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      if (*send_cmd) hint = dash_hint(*send_cmd, "a message");
      if (*pulse_cmd) hint = dash_hint(*pulse_cmd, "an alarm text");
    }
    if (!hint.empty()) {
      say(hint);
    } else if (!app.get_subcommands().empty() || first_word.empty()) {
      say(e.what());
    } else if (first_word.front() == '-') {
      say("unknown option '" + first_word + "'");
    } else {
      say("unknown command '" + first_word +
          "' (commands: " + command_names(app) + ")");
    }
    write_stderr("Run with --help for more information.\n");
    return kExitUsage;
  }

  if (*poll_cmd) {
    if (!check_id("listener id", poll.id)) return kExitUsage;
    if (*session_opt) poll.session_id = session_id;
    if (*pulse_opt) poll.pulse_secs = pulse_secs;
    poll_loop(poll);
    return 0;  // a deliver-once delivery ended the loop
  }
  if (*send_cmd) {
    // With --to every word is the body; without, the first names the
    // recipient.
    if (*send_cmd->get_option("recipient")) {
      send_words.insert(send_words.begin(), send_recipient);
    }
    std::vector<std::string> recipients = send_to;
    std::size_t body_words = 1;
    if (recipients.empty()) {
      body_words = 2;
      if (!send_words.empty()) recipients.push_back(send_words.front());
    }
    if (send_words.size() != body_words) {
      if (send_to.empty()) {
        say(send_words.size() > body_words
                ? "send needs the message text as one argument (quote it)"
                : "send needs a recipient and a message text");
      } else if (send_words.empty()) {
        say("send needs a message text");
      } else {
        say("send with --to takes the message text alone");
      }
      return kExitUsage;
    }
    return run_send(recipients, from, send_words.back());
  }
  if (*pulse_cmd) {
    if (cancel) {
      CancelRequest request{pulse_id, pulse_words, cancel_all, std::nullopt};
      if (*match_opt) request.match = match;
      return run_pulse_cancel(request);
    }
    if (pulse_words.size() != 1) {
      say("pulse needs one alarm text");
      return kExitUsage;
    }
    return run_pulse(pulse_id, *at_opt ? std::optional(at) : std::nullopt,
                     *in_opt ? std::optional(in) : std::nullopt,
                     pulse_words.front());
  }
  if (*pulses_cmd) {
    if (!pulses.all && pulses.id.empty()) {
      say("pulses needs a listener id, or --all");
      return kExitUsage;
    }
    pulses.legend = !pulses_no_legend;
    return run_pulses(pulses);
  }
  if (*inbox_cmd) return run_inbox(inbox_id, inbox_json, !inbox_no_legend);
  if (*history_cmd) {
    if (*history_from_opt) history.from = history_from;
    if (*history_since_opt) history.since = history_since;
    history.legend = !history_no_legend;
    return run_history(history);
  }
  if (*agents_cmd) return run_agents(agents_json, prune, !agents_no_legend);
  if (*status_cmd) return run_status(status_id, status_json);
  if (*stop_cmd) {
    return run_stop(stop_id,
                    *stop_wait_opt ? std::optional(stop_wait) : std::nullopt);
  }
  if (*ids_cmd) return run_ids();
  if (*help_cmd) {
    const CLI::App* topic = &app;
    if (!help_topic.empty()) {
      try {
        topic = app.get_subcommand(help_topic);
      } catch (const CLI::OptionNotFound&) {
        say("unknown command '" + help_topic +
            "' (commands: " + command_names(app) + ")");
        write_stderr("Run with --help for more information.\n");
        return kExitUsage;
      }
    }
    return print_out(help_page(*topic)) ? kExitDone : kExitFailed;
  }
  return kExitUsage;
}

}  // namespace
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
