#include "help_text.h"

#include <string_view>

namespace zelk {

namespace {

struct Page {
  std::string_view command;  // "" for zelk itself
  std::string_view about;    // what it does, before the usage lines
  std::string_view usage;    // one or more lines, each without "Usage:"
  std::string_view footer;   // exit statuses, environment, example
};

// The pages are laid out by hand, one text line per source line.
// clang-format off
// Texts shared by several pages.
#define ZELK_HOME_VAR                                                        \
  "  DRAV_HOME    the drav home (default: see zelk --help)\n"
#define ZELK_NO_COLOR_VAR                                                    \
  "  NO_COLOR     set and not empty: status and warning lines without colour\n"
#define ZELK_FATAL_STATUS                                                    \
  "  101  fatal stop: no home can be determined or made (see zelk --help)\n"
#define ZELK_USAGE_STATUS                                                    \
  "  2    usage error: unknown option, missing or invalid argument\n"

constexpr Page kPages[] = {
    {"",
     "zelk: the drav listener. It runs beside one agent session, waits for\n"
     "messages from other listeners, alarms and stop requests, and writes\n"
     "event lines for the agent on standard output. The other commands send\n"
     "messages, schedule alarms and look at or stop listeners.\n",
     "zelk <command> [OPTIONS] [ARGS]...\n"
     "zelk help [<command>]\n",
     "Run \"zelk help <command>\" or \"zelk <command> --help\" for a command's\n"
     "page.\n"
     "\n"
     "Exit status:\n"
     "  0    done\n"
     "  1    the command failed, or found nothing to act on\n" ZELK_USAGE_STATUS
     "       (an unknown command among them)\n"
     "  101  fatal stop: no home can be determined or made (see below)\n"
     "  zelk poll has more; see its page.\n"
     "\n"
     "Environment:\n"
     "  DRAV_HOME     the drav home; when unset or empty, LOCALAPPDATA/drav,\n"
     "                else USERPROFILE/AppData/Local/drav, else (not on\n"
     "                Windows) XDG_DATA_HOME/drav or ~/.local/share/drav\n"
     "  DRAV_TRACE    set, not empty and not 0: the listener (zelk poll)\n"
     "                writes trace lines on standard error\n"
     "  NO_COLOR      set and not empty: status and warning lines without\n"
     "                colour escapes\n"
     "\n"
     "Example:\n"
     "  zelk poll reviewer &\n"
     "  zelk send --from author reviewer \"ready for review\"\n"},

    {"poll",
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

    {"send",
     "Send a message to one or more listeners. Each recipient gets it over\n"
     "its registered loopback address; when that fails, the message goes into\n"
     "its spool, where the listener finds it later. One result line per\n"
     "recipient on standard error. A listener whose agent is busy keeps the\n"
     "message in its spool; the line then says it waits there (best effort:\n"
     "told from the spool after the listener took it). Every id is checked\n"
     "before anything is sent. A message text of - reads the message from\n"
     "standard input.\n",
     "zelk send [OPTIONS] <recipient> <message>\n"
     "zelk send [OPTIONS] --to <recipient> [--to <recipient>]... <message>\n",
     "Exit status:\n"
     "  0    delivered or queued for every recipient\n"
     "  1    at least one recipient got it neither way\n" ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk send --from author reviewer \"ready for review\"\n"
     "  git diff | zelk send --to reviewer --to tester -\n"},

    {"pulse",
     "Schedule an alarm for a listener, or cancel pending ones. At its due\n"
     "second the listener fires the alarm into its own spool and delivers it\n"
     "as an alarm event (while the agent is busy it waits like a message).\n"
     "With --cancel, remove alarms by the indices \"zelk pulses\" shows,\n"
     "all of them, or those whose text contains --match. An alarm file that\n"
     "cannot be read or parsed is never replaced: both change nothing and\n"
     "say which file and what is wrong; repair it or move it away.\n"
     "\n"
     "--in takes whole seconds or units d, h, m, s (90s, 10m, 1h30m, 2d).\n"
     "--at takes Unix seconds (or @seconds), an ISO 8601 date and time\n"
     "(2027-01-01T10:00, seconds optional; local time unless it ends in Z\n"
     "or an offset such as +01:00), or HH:MM, the next time the clock shows\n"
     "it. A local time that a change of the clock skips or repeats is\n"
     "refused: give it with Z or an offset.\n",
     "zelk pulse [OPTIONS] <id> (--at <time> | --in <duration>) <message>\n"
     "zelk pulse --cancel <id> (<index>... | --all | --match <text>)\n",
     "Exit status:\n"
     "  0    scheduled, or at least one alarm removed\n"
     "  1    not stored, no pending alarm matched, or the alarm file\n"
     "       cannot be read (it is left as it is)\n" ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk pulse reviewer --in 10m \"check the CI run\"\n"
     "  zelk pulse reviewer --at 17:30 \"stand-up\"\n"
     "  zelk pulse --cancel reviewer --match CI\n"},

    {"pulses",
     "List a listener's pending alarms in due order: index, due time,\n"
     "how far off it is, and the text. Read only.\n",
     "zelk pulses [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when there is none)\n"
     "  1    an alarm file could not be read (with --all the others are\n"
     "       listed), or the list not written\n"
     ZELK_USAGE_STATUS
     ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk pulses reviewer --json\n"},

    {"inbox",
     "List the messages waiting in a listener's spool, oldest first: row,\n"
     "sender (- for none), age, size and the start of the text. Read only:\n"
     "nothing is delivered, created or changed.\n",
     "zelk inbox [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when nothing waits or there is no spool)\n"
     "  1    the spool could not be read, or the list not written\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk inbox reviewer\n"},

    {"history",
     "List the messages a listener has printed to its agent, in the order\n"
     "printed: number, sender (- for none), local time printed, size and\n"
     "the start of the text. Messages printed on arrival, those that waited\n"
     "in the spool and fired alarms are all there. Without --limit the\n"
     "newest 20 are shown. The listener keeps the newest 1000 messages,\n"
     "fewer when their texts come to more than 64 MiB, in history.db beside\n"
     "its spool, unsynced (a power cut may lose the last ones). With\n"
     "--follow, each message is then printed as the listener prints it,\n"
     "also across its restarts, until Ctrl-C or SIGTERM ends it with status\n"
     "0 (as journalctl -f). Read only: nothing is created or changed.\n",
     "zelk history [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    listed (also when there is nothing or no spool); with --follow,\n"
     "       interrupted\n"
     "  1    the history could not be read, or the list not written\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk history reviewer --from author --limit 5\n"
     "  zelk history reviewer --follow\n"},

    {"agents",
     "List the registered listeners of this home: id, address, process id,\n"
     "whether it runs, whether its agent is idle or busy, how many messages\n"
     "wait in its spool, and when its next alarm is due. A spool or alarm\n"
     "file that cannot be read is named in its row. --prune removes rows\n"
     "whose listener is gone and whose address refuses connections.\n",
     "zelk agents [OPTIONS]\n",
     "Exit status:\n"
     "  0    listed (also when none is registered)\n"
     "  1    the registry could not be read, a row could not be pruned, or\n"
     "       the list not written\n" ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk agents --prune\n"},

    {"status",
     "Show whether a listener runs, then its session record, markers,\n"
     "waiting messages and alarms. Read only.\n",
     "zelk status [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    shown (a listener that is not running included)\n"
     "  1    no listener has run as <id> here, or the answer not written\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk status reviewer\n"},

    {"stop",
     "Ask a running listener to stop: writes its \".stop\" marker, which the\n"
     "listener honours at its next cycle (it prints TERMINATED and ends with\n"
     "status 0). A listener counts as running while it holds the lock of its\n"
     "perch (\"listener.lock\"), which ends with its process; for any other\n"
     "id nothing is written. The request names that listener: a later\n"
     "listener of the id removes it unread. Without --wait it returns at\n"
     "once; with --wait it waits until the listener has ended, at most\n"
     "SECONDS (default 5).\n",
     "zelk stop [OPTIONS] <id>\n",
     "Exit status:\n"
     "  0    stop requested (with --wait: and the listener has ended)\n"
     "  1    no listener is running as <id>, the request could not be\n"
     "       written, or with --wait the listener has not ended in time\n"
     ZELK_USAGE_STATUS ZELK_FATAL_STATUS
     "\n"
     "Environment:\n" ZELK_HOME_VAR
     "\n"
     "Example:\n"
     "  zelk stop reviewer --wait 10\n"},

    {"help",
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
};
// clang-format on

#undef ZELK_HOME_VAR
#undef ZELK_FATAL_STATUS
#undef ZELK_USAGE_STATUS

const Page* page_of(const CLI::App* app) {
  const std::string_view command =
      app->get_parent() == nullptr ? std::string_view() : app->get_name();
  for (const auto& page : kPages) {
    if (page.command == command) return &page;
  }
  return nullptr;
}

// Help lines fit a terminal of this many columns.
constexpr std::size_t kHelpColumns = 80;

// "  <name>" padded to the description column (the description on the next
// line when the name reaches it), then the description's words wrapped to
// fit kHelpColumns, continuation lines under the first. Texts are ASCII.
std::string help_entry(const std::string& name, const std::string& about,
                       std::size_t column) {
  std::string out = "  " + name;
  if (about.empty()) return out + "\n";
  if (out.size() >= column) {
    out += '\n' + std::string(column, ' ');
  } else {
    out.append(column - out.size(), ' ');
  }
  const std::size_t room = kHelpColumns - column;
  std::size_t used = 0;
  std::size_t start = 0;
  while (start < about.size()) {
    std::size_t end = about.find(' ', start);
    if (end == std::string::npos) end = about.size();
    const std::size_t len = end - start;
    if (len > 0) {
      if (used > 0 && used + 1 + len > room) {
        out += '\n' + std::string(column, ' ');
        used = 0;
      } else if (used > 0) {
        out += ' ';
        ++used;
      }
      out.append(about, start, len);
      used += len;
    }
    start = end + 1;
  }
  return out + "\n";
}

class HelpFormatter final : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt,
                          bool is_positional) const override {
    return help_entry(make_option_name(opt, is_positional) +
                          make_option_opts(opt),
                      make_option_desc(opt), get_column_width());
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    return help_entry(sub->get_display_name(true), sub->get_description(),
                      get_column_width());
  }

  std::string make_description(const CLI::App* app) const override {
    const Page* page = page_of(app);
    return page ? std::string(page->about) + '\n'
                : CLI::Formatter::make_description(app);
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    const Page* page = page_of(app);
    if (!page) return CLI::Formatter::make_usage(app, std::move(name));
    // Continuation lines line up under the first.
    std::string out;
    std::string_view lines = page->usage;
    const char* lead = "Usage: ";
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      out += lead;
      out += lines.substr(0, end);
      out += '\n';
      lead = "       ";
      lines.remove_prefix(end == std::string_view::npos ? lines.size()
                                                        : end + 1);
    }
    return out;
  }

  std::string make_footer(const CLI::App* app) const override {
    const Page* page = page_of(app);
    return page ? std::string(page->footer) : CLI::Formatter::make_footer(app);
  }
};

}  // namespace

std::shared_ptr<CLI::Formatter> help_formatter() {
  auto formatter = std::make_shared<HelpFormatter>();
  formatter->column_width(30);
  return formatter;
}

std::string help_page(const CLI::App& app) {
  // App::help() would show the page of the command being parsed (help).
  std::string name = app.get_name();
  for (const CLI::App* up = app.get_parent(); up; up = up->get_parent()) {
    name = up->get_name() + " " + name;
  }
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

}  // namespace zelk
