// The zelk command line: the listener itself ("poll") and small tools to send
// messages, schedule alarms and inspect or stop listeners.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "diag.h"
#include "fatal.h"
#include "listener.h"
#include "markers.h"
#include "nestory.h"
#include "new_alarm.h"
#include "platform/platform.h"
#include "poll.h"
#include "registry.h"
#include "spool.h"
#include "timefmt.h"
#include "types.h"

namespace zelk {
namespace {

constexpr int kUsageError = 2;

void say(const std::string& line) { write_stderr("zelk: " + line + "\n"); }

// Every id given on the command line is checked before anything touches the
// disk.
bool check_id(const std::string& what, const std::string& id) {
  auto valid = validate_listener_id(id);
  if (valid) return true;
  say("invalid " + what + " \"" + id + "\": " + valid.error().message);
  return false;
}

std::string read_all_stdin() {
  std::string body;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) body.append(buf, n);
  return body;
}

int run_send(const std::string& recipient, const std::string& from,
             std::string body) {
  if (!check_id("recipient id", recipient)) return kUsageError;
  if (!from.empty() && !check_id("sender id", from)) return kUsageError;
  if (body == "-") body = read_all_stdin();
  auto d = deliver_message(recipient, from, body);
  switch (d.outcome) {
    case DeliveryOutcome::Direct:
      say("delivered to " + recipient + " directly");
      return 0;
    case DeliveryOutcome::Spooled:
      say("queued in " + recipient + "'s spool" +
          (d.detail.empty() ? "" : " (" + d.detail + ")"));
      return 0;
    case DeliveryOutcome::Failed:
      break;
  }
  say("message to " + recipient + " was neither delivered nor queued: " +
      d.detail);
  return 1;
}

int run_pulse(const std::string& id, std::optional<std::int64_t> at,
              std::optional<std::int64_t> in, const std::string& message) {
  if (!check_id("listener id", id)) return kUsageError;
  if (at.has_value() == in.has_value()) {
    say("pulse needs exactly one of --at and --in");
    return kUsageError;
  }
  std::int64_t epoch = at ? *at : now_secs() + *in;
  auto written = schedule_pulse_checked(id, epoch, message);
  if (!written) {
    say("alarm for " + id + " was not stored: " + written.error().message);
    return 1;
  }
  say("alarm for " + id + " scheduled at " + local_rfc3339(epoch) + " (" +
      std::to_string(epoch) + ")");
  return 0;
}

int run_agents() {
  auto rows = list_agents(nestory_dir());
  if (!rows) {
    say("cannot read the registry: " + rows.error().message);
    return 1;
  }
  for (const auto& r : rows.value()) {
    bool alive = r.pid >= 0 && r.pid <= 0xFFFFFFFFLL &&
                 process_alive(static_cast<std::uint32_t>(r.pid));
    std::cout << r.id << '\t' << r.address << "\tpid " << r.pid << '\t'
              << (alive ? "alive" : "not running") << '\n';
  }
  return 0;
}

int run_status(const std::string& id) {
  if (!check_id("listener id", id)) return kUsageError;
  auto perch = perch_dir(id);
  if (!path_exists(perch)) {
    say("no listener has run as " + id + " under " + path_text(home_dir()));
    return 1;
  }
  auto record = read_session_record(info_json_path(id));
  if (record) {
    std::cout << "record: " << serialize_info_json(*record) << '\n';
  } else {
    std::cout << "record: none readable\n";
  }
  std::cout << "markers:";
  for (const char* m : {"ready", ".idle-ready", ".has-messages", ".stop"}) {
    if (path_exists(perch / m)) std::cout << ' ' << m;
  }
  std::cout << '\n';
  auto pending = count_pending(id, nestory_dir());
  std::cout << "pending messages: "
            << (pending ? std::to_string(pending.value())
                        : "unknown (" + pending.error().message + ")")
            << '\n';
  auto alarms = load_pulses(pulse_file_path(id));
  std::cout << "alarms: " << alarms.entries.size();
  if (auto next = next_pulse_epoch(alarms.entries)) {
    std::cout << ", next at " << local_rfc3339(*next);
  }
  std::cout << '\n';
  return 0;
}

int run_stop(const std::string& id) {
  if (!check_id("listener id", id)) return kUsageError;
  auto perch = perch_dir(id);
  if (!path_exists(perch)) {
    say("no listener has run as " + id);
    return 1;
  }
  auto written = write_file(perch / ".stop", "");
  if (!written) {
    say("cannot request a stop: " + written.error().message);
    return 1;
  }
  say("stop requested for " + id);
  return 0;
}

int run(std::vector<std::string> args) {
  CLI::App app{
      "zelk: the drav listener. It runs beside one agent session, waits for "
      "messages from other listeners, alarms and stop requests, and writes "
      "event lines for the agent on standard output."};
  app.name("zelk");
  app.set_version_flag("--version", std::string("zelk (drav v") + kVersion + ")");
  app.require_subcommand(1);

  PollOptions poll;
  auto* poll_cmd = app.add_subcommand(
      "poll", "Run the listener for an id in the foreground");
  poll_cmd->add_option("id", poll.id, "Listener id")->required();
  poll_cmd->add_option("mode", poll.mode, "Delivery mode")->capture_default_str();
  auto* live = poll_cmd->add_flag("--live", poll.live, "Run as a live listener");
  auto* psyche = poll_cmd->add_flag("--psyche", poll.psyche,
                                    "Run as a psyche listener (events whole)");
  live->excludes(psyche);
  poll_cmd->add_flag("--force", poll.force,
                     "Skip the duplicate check and prepare the perch afresh");
  poll_cmd->add_option("--poll-ms", poll.poll_ms, "Poll interval in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400000}));
  std::string session_id;
  auto* session_opt =
      poll_cmd->add_option("--session-id", session_id, "Agent session id");
  std::uint64_t pulse_secs = 0;
  auto* pulse_opt = poll_cmd->add_option(
      "--pulse-secs", pulse_secs, "End with PULSE_TRIGGER after this many seconds");
  poll_cmd->add_flag("--deliver-once", poll.deliver_once,
                     "End after the first delivery of queued messages");

  std::string recipient, from, body;
  auto* send_cmd = app.add_subcommand(
      "send", "Send a message to a listener (directly, else into its spool)");
  send_cmd->add_option("recipient", recipient, "Recipient listener id")->required();
  send_cmd->add_option("--from", from, "Sender listener id");
  send_cmd->add_option("body", body, "Message text, or - to read standard input")
      ->required();

  std::string pulse_id, pulse_message;
  std::int64_t at = 0, in = 0;
  auto* pulse_cmd = app.add_subcommand("pulse", "Schedule an alarm for a listener");
  pulse_cmd->add_option("id", pulse_id, "Listener id")->required();
  auto* at_opt = pulse_cmd->add_option("--at", at, "Due time in Unix seconds");
  auto* in_opt = pulse_cmd->add_option("--in", in, "Due in this many seconds");
  at_opt->excludes(in_opt);
  pulse_cmd->add_option("message", pulse_message, "Alarm text")->required();

  auto* agents_cmd =
      app.add_subcommand("agents", "List the registered listeners of this home");
  std::string status_id;
  auto* status_cmd = app.add_subcommand(
      "status", "Show a listener's session record, markers, queue and alarms");
  status_cmd->add_option("id", status_id, "Listener id")->required();
  std::string stop_id;
  auto* stop_cmd = app.add_subcommand("stop", "Ask a running listener to stop");
  stop_cmd->add_option("id", stop_id, "Listener id")->required();

  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    say(e.what());
    write_stderr("Run with --help for more information.\n");
    return kUsageError;
  }

  if (*poll_cmd) {
    if (!check_id("listener id", poll.id)) return kUsageError;
    if (*session_opt) poll.session_id = session_id;
    if (*pulse_opt) poll.pulse_secs = pulse_secs;
    poll_loop(poll);
    return 0;  // a deliver-once delivery ended the loop
  }
  if (*send_cmd) return run_send(recipient, from, body);
  if (*pulse_cmd) {
    return run_pulse(pulse_id, *at_opt ? std::optional(at) : std::nullopt,
                     *in_opt ? std::optional(in) : std::nullopt, pulse_message);
  }
  if (*agents_cmd) return run_agents();
  if (*status_cmd) return run_status(status_id);
  if (*stop_cmd) return run_stop(stop_id);
  return kUsageError;
}

}  // namespace
}  // namespace zelk

int main(int argc, char** argv) {
  auto args = zelk::platform::init_process(argc, argv);
  args.erase(args.begin());
  int status;
  try {
    status = zelk::run(std::move(args));
  } catch (const zelk::FatalStop& e) {
    zelk::print_warning(e.what());
    status = zelk::kFatalExitStatus;
  }
  // Skip static destructors: nothing must run after the process decided to
  // end.
  zelk::platform::exit_process(status);
}
