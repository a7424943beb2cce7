// zelk poll: the listener's command line; the loop itself is in poll.cpp.
#include "zelk/commands.h"
#include "zelk/operator_text.h"
#include "zelk/poll.h"

namespace zelk {

namespace {

// Binds each option to a member of poll, which the parse fills later, so poll must outlive this
// call. bind_request sees to that by holding the request in a shared pointer that the run function
// keeps.
void add_poll_options(CLI::App& cmd, PollOptions& poll) {
  // Required, so the parse fails without it; the form of the id is left to check_id in run_poll.
  cmd.add_option("id", poll.id, "Listener id")->type_name("ID")->required();
  // capture_default_str shows the value poll.mode holds at this moment, so the default has to be
  // in place before the options are added.
  cmd.add_option("mode", poll.mode,
                 "Delivery mode, recorded in the session record and "
                 "the status file")
      ->type_name("MODE")
      ->capture_default_str();
  // Both may be given: psyche then wins, in the record and for a successor.
  cmd.add_flag("--live", poll.live,
               "Record the perch state \"live\" and the working "
               "directory; later starts keep it");
  cmd.add_flag("--psyche", poll.psyche,
               "Record the perch state \"psyche\" and print events "
               "whole, never split; wins over --live");
  cmd.add_flag("--force", poll.force,
               "Prepare the perch afresh (a running listener of the id "
               "still refuses the start)");
  // The range check runs during the parse, so 0 never reaches the loop through this option; the
  // upper bound is 24 hours. The default in the text is a literal and must be changed along with
  // the real one.
  cmd.add_option("--poll-ms", poll.poll_ms,
                 "Poll interval, 1 to 86400000 (default 500)")
      ->option_text("MILLISECONDS")
      ->check(whole_number(1, 86400000, "milliseconds"));
  cmd.add_option("--session-id", poll.session_id, "Agent session id")
      ->type_name("ID");
  cmd.add_option("--pulse-secs", poll.pulse_secs,
                 "Pulse deadline: print PULSE_TRIGGER and end this many "
                 "seconds after the start")
      ->type_name("SECONDS");
  // This flag gives poll_loop its way of returning to run_poll.
  cmd.add_flag("--deliver-once", poll.deliver_once,
               "End after the first delivery of queued messages");
}

int run_poll(const PollOptions& poll) {
  // A refused id ends the command before the loop starts.
  if (!check_id("listener id", poll.id)) return kExitUsage;
  // run_poll itself returns just kExitUsage or kExitDone, so the other statuses the page lists
  // have to come from the process ending inside poll_loop.
  poll_loop(poll);
  return kExitDone;  // a deliver-once delivery ended the loop
}

}  // namespace

// extern is needed because a const at namespace scope is otherwise local to its file, and the
// command table could not link to it. The designated members must keep the order of Command's
// declaration; hidden and text_operand are left at their defaults. Within page, commas separate
// the strings while adjacent literals join into one, so a lost comma would merge two sections. The
// environment macros must expand to string literals for the same reason.
extern const Command kPollCommand = {
    .name = "poll",
    .summary = "Run the listener for an id in the foreground",
    // clang-format off
    .page = {
     "Run the listener for an id in the foreground, until it is stopped.\n"
     "It registers a loopback address for the id, and prints each message,\n"
     "fired alarm and file drop as an event line on standard output (long\n"
     "events split into numbered EVENT-PART lines). It delivers at once while\n"
     "the agent is idle (the perch holds \".idle-ready\"); while that marker\n"
     "is absent the agent counts as busy and messages wait in the spool until\n"
     "it is back, or at most 5 minutes. Status and warning lines go to\n"
     "standard error, with colour escapes unless NO_COLOR is set (or a\n"
     "Windows console would show them as text).\n"
     "\n"
     "<mode> is recorded in the session record and the \"status\" file;\n"
     "it does not change what is delivered. --live records the perch state\n"
     "\"live\" with the working directory, and a later start without\n"
     "--live or --psyche keeps it; --psyche records \"psyche\" and prints\n"
     "every event whole on one line, however long; with both, --psyche wins.\n"
     "A newer installed zelk takes the listener over with the same options.\n",
     "zelk poll [OPTIONS] <id> [<mode>]\n",
     "--pulse-secs sets the pulse deadline: that many seconds after the\n"
     "start the listener prints \"PULSE_TRIGGER (<local time>)\" on standard\n"
     "output, marks itself busy and ends with status 0.\n"
     "\n"
     "Exit status:\n"
     "  0    stopped (zelk stop, \"ready\" removed, Ctrl-C), signed off,\n"
     "       pulse deadline, or --deliver-once delivered\n"
     "  1    another listener of <id> runs (DUPLICATE, also with --force),\n"
     "       the loopback socket could not be bound, or a hand-off failed\n"
     "  2    hand-off left to a wrapper (ZELK_UNDER_WRAPPER); or a usage\n"
     "       error\n"
     "  42   hand-off passed up to the parent listener, or a respawn race\n"
     "  101  fatal stop: no usable home, or the perch or session record\n"
     "       cannot be written\n"
     "  A hand-off child's own status is passed on.\n"
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "  DRAV_TRACE   set, not empty and not 0: the listener writes trace\n"
     "               lines on standard error\n"
     ZELK_NO_COLOR_VAR
     "  ZELK_SESSION_ID  the agent session id when --session-id is not given\n"
     "\n"
     "Example:\n"
     "  zelk poll reviewer --live --pulse-secs 3600\n"},
    // clang-format on
    .add = bind_request<PollOptions, add_poll_options, run_poll>,
};

}  // namespace zelk
