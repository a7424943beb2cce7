// zelk agents, zelk status and zelk stop: the registry and a listener's
// perch as an operator sees them.
#include <charconv>
#include <chrono>
#include <sstream>

#include "common/diag.h"
#include "common/home_layout.h"
#include "common/listener_lock.h"
#include "common/loopback_address.h"
#include "common/markers.h"
#include "common/nestory.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "common/types.h"
#include "platform/platform.h"
#include "zelk/agent_overview.h"
#include "zelk/commands.h"
#include "zelk/listing.h"
#include "zelk/new_alarm.h"
#include "zelk/operator_text.h"

namespace zelk {

namespace {

// How long a pruning check waits for a connection before it counts the
// address as refusing.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

// Whether a listener runs as id: its lock is held. An id that cannot name a
// perch (a registry row can carry any) has none.
ListenerLook listener_of(const std::string& id, const fs::path& nestory) {
  if (!validate_listener_id(id)) return {};
  return look_for_listener(nestory / platform::path_from_utf8(id));
}

// A row is alive while the listener of its id runs and is the process that
// registered it: a pid that outlived its listener may name anyone by now.
bool row_alive(const AgentRow& row, const ListenerLook& look) {
  return look.state == ListenerLook::State::kRuns &&
         (!look.who || static_cast<std::int64_t>(look.who->pid) == row.pid);
}

OrderedJson agent_json(const AgentRow& row, bool running) {
  return {{"id", row.id},
          {"address", row.address},
          {"pid", row.pid},
          {"started", row.started},
          {"running", running}};
}

enum class Probe { Refused, Answers, NotLoopback };

// Connects to the row's address and hangs up at once. Only loopback
// addresses are ever tried.
Probe probe_address(const std::string& address) {
  auto endpoint = parse_loopback_address(address);
  if (!endpoint) return Probe::NotLoopback;
  std::string err;
  auto stream = platform::tcp_connect(endpoint->host, endpoint->port,
                                      kProbeTimeout, &err);
  return stream ? Probe::Answers : Probe::Refused;
}

int list_agents(bool json, bool prune, bool legend) {
  const fs::path home = find_home_dir();
  const fs::path nestory = HomeLayout(home).nestory();
  auto rows = read_agents(nestory);
  if (!rows) {
    say("cannot read the registry: " + rows.error().message);
    return kExitFailed;
  }
  if (rows->empty()) {
    say("no listener is registered under " + display_path(home));
  }
  int status = kExitDone;
  const std::int64_t now = now_secs();
  OrderedJson listed = OrderedJson::array();
  OrderedJson pruned = OrderedJson::array();
  std::vector<ListingRow> lines;
  for (const auto& row : *rows) {
    const bool running = row_alive(row, listener_of(row.id, nestory));
    if (prune && !running) {
      // Its listener is gone; the row goes only when nothing answers at its
      // address either (the port may still be served).
      switch (probe_address(row.address)) {
        case Probe::NotLoopback:
          say("kept " + row.id + ": " + row.address +
              " is not a loopback address");
          break;
        case Probe::Answers:
          say("kept " + row.id + ": its listener is gone but " + row.address +
              " accepts connections");
          break;
        case Probe::Refused: {
          bool removed = false;
          auto st = unregister_agent_if_unchanged(row, nestory, &removed);
          if (!st) {
            say("could not prune " + row.id + ": " + st.error().message);
            status = kExitFailed;
            break;
          }
          if (removed) {
            say("pruned " + row.id + " (pid " + std::to_string(row.pid) +
                " no longer listens, " + row.address + " refuses connections)");
            pruned.push_back(agent_json(row, false));
            continue;
          }
          // Registered again meanwhile: show the row as it was read.
          break;
        }
      }
    }
    const ListenerOverview look = look_at_listener(home, row.id, running, now);
    OrderedJson entry = agent_json(row, running);
    add_overview_json(look, &entry);
    listed.push_back(std::move(entry));
    ListingRow line{row.id, row.address, "pid " + std::to_string(row.pid),
                    running ? "alive" : "not running"};
    for (auto& cell : overview_columns(look, now)) line.push_back(cell);
    lines.push_back(std::move(line));
  }
  const bool printed =
      json ? print_json(
                 {{"agents", std::move(listed)}, {"pruned", std::move(pruned)}})
           : print_out(render_listing({"ID", "ADDRESS", "PID", "PROCESS",
                                       "AGENT", "SPOOL", "ALARMS"},
                                      lines, listing_style(legend)));
  return printed ? status : kExitFailed;
}

int show_status(const std::string& id, bool json) {
  if (!check_id("listener id", id)) return kExitUsage;
  const fs::path home = find_home_dir();
  const fs::path nestory = HomeLayout(home).nestory();
  const PerchLayout perch = perch_in(nestory, id);
  if (!path_exists(perch.dir())) {
    say("no listener has run as " + id + " under " + display_path(home));
    return kExitFailed;
  }
  const ListenerLook listener = listener_of(id, nestory);
  const bool running = listener.state == ListenerLook::State::kRuns;
  std::optional<std::uint32_t> pid;
  if (running && listener.who) pid = listener.who->pid;
  // Its address, once it has registered it.
  std::optional<std::string> address;
  std::optional<std::string> registry_error;
  if (auto rows = read_agents(nestory); !rows) {
    registry_error = rows.error().message;
  } else if (pid) {
    for (auto& r : *rows) {
      if (r.id == id && r.pid == static_cast<std::int64_t>(*pid))
        address = std::move(r.address);
    }
  }
  auto record = read_session_record(perch.info_json());
  const std::int64_t now = now_secs();
  const ListenerOverview look = look_at_listener(home, id, running, now);

  if (json) {
    OrderedJson doc;
    doc["id"] = id;
    doc["running"] = listener.state == ListenerLook::State::kUnknown
                         ? OrderedJson()
                         : OrderedJson(running);
    doc["pid"] = pid ? OrderedJson(*pid) : OrderedJson();
    doc["address"] = address ? OrderedJson(*address) : OrderedJson();
    doc["record"] = nullptr;
    if (record) {
      auto parsed = OrderedJson::parse(serialize_info_json(*record), nullptr,
                                       /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) doc["record"] = std::move(parsed);
    }
    OrderedJson markers = OrderedJson::object();
    for (const auto& m : kMarkerTable) {
      if (m.member) markers[m.member] = path_exists(perch.marker(m.marker));
    }
    doc["markers"] = std::move(markers);
    doc["pending_messages"] = look.waiting ? OrderedJson(*look.waiting)
                                           : OrderedJson();
    add_overview_json(look, &doc);
    return print_json(doc) ? kExitDone : kExitFailed;
  }
  std::ostringstream out;
  if (listener.state == ListenerLook::State::kUnknown) {
    out << id << ": unknown whether it runs (" << one_line(listener.error)
        << ")\n";
  } else if (running) {
    out << id << ": running, pid "
        << (pid ? std::to_string(*pid) : std::string("unknown"))
        << (address ? " at " + one_line(*address) : ", not registered yet")
        << ", " << (*look.busy ? "busy" : "idle") << '\n';
  } else {
    out << id << ": not running\n";
  }
  if (registry_error) {
    out << "registry: cannot be read (" << one_line(*registry_error) << ")\n";
  }
  if (record) {
    out << "record:\n" << record_fields(*record);
  } else {
    out << "record: none readable\n";
  }
  out << "markers:";
  for (const auto& m : kMarkerTable) {
    if (m.member && path_exists(perch.marker(m.marker))) out << ' ' << m.file;
  }
  out << '\n';
  out << "pending messages: "
      << (look.waiting ? std::to_string(*look.waiting)
                       : "unknown (" + one_line(*look.spool_error) + ")")
      << '\n';
  if (look.alarms) {
    out << "alarms: " << *look.alarms;
    if (look.next_alarm) {
      out << ", next at " << local_rfc3339(*look.next_alarm) << " ("
          << due_text(*look.next_alarm, now) << ")";
    }
  } else {
    out << "alarms: unknown (" << one_line(*look.alarm_error) << ")";
  }
  out << '\n';
  return print_out(out.str()) ? kExitDone : kExitFailed;
}

// With wait_secs, waits that long at most for the listener to end.
int ask_stop(const std::string& id, std::optional<std::uint32_t> wait_secs) {
  if (!check_id("listener id", id)) return kExitUsage;
  const fs::path nestory = find_nestory_dir();
  const PerchLayout perch = perch_in(nestory, id);
  if (!path_exists(perch.dir())) {
    say("no listener has run as " + id);
    return kExitFailed;
  }
  // The request names the listener that runs now: a later listener of the
  // id removes it unread, so it never ends the next session.
  const ListenerLook running = listener_of(id, nestory);
  if (running.state == ListenerLook::State::kUnknown) {
    say("cannot tell whether a listener runs as " + id + ": " +
        one_line(running.error));
    return kExitFailed;
  }
  if (running.state == ListenerLook::State::kNone) {
    say("no listener is running as " + id);
    return kExitFailed;
  }
  // Held before the request, so that waiting never mistakes a later process
  // given the same pid for the listener; still the lock's holder once held.
  std::unique_ptr<platform::ProcessWatch> listener;
  if (wait_secs) {
    if (running.who) listener = platform::watch_process(running.who->pid);
    if (!listener || listener_of(id, nestory).who != running.who) {
      say("no listener is running as " + id);
      return kExitFailed;
    }
  }
  const fs::path request = perch.stop();
  // A listener that has not named itself yet takes a request of any form.
  auto written = write_file(
      request, running.who ? stop_request_text(running.who->token) : "");
  if (!written) {
    say("cannot request a stop: " + written.error().message);
    return kExitFailed;
  }
  say("stop requested for " + id);
  if (!wait_secs) return kExitDone;

  // Until the process has exited, not only until its clean-up is done: its
  // files and sockets are closed when this says it has stopped.
  if (!listener->wait_for_end(std::chrono::seconds(*wait_secs))) {
    say(id + " has not stopped within " + std::to_string(*wait_secs) +
        (*wait_secs == 1 ? " second" : " seconds") +
        " (its stop request stays in place)");
    return kExitFailed;
  }
  // Spent: a listener that ended some other way did not take it, and it
  // would end the next one. As a rule it is taken already.
  remove_quietly(request);
  say(id + " has stopped");
  return kExitDone;
}

struct AgentsRequest {
  bool json = false;
  bool prune = false;
  bool no_legend = false;
};

void add_agents_options(CLI::App& cmd, AgentsRequest& request) {
  cmd.add_flag("--json", request.json, "One JSON document");
  cmd.add_flag("--no-legend", request.no_legend,
               "Leave out the header line that a terminal shows");
  cmd.add_flag("--prune", request.prune,
               "Remove rows whose process is gone and whose address "
               "refuses connections");
}

int run_agents(const AgentsRequest& request) {
  return list_agents(request.json, request.prune, !request.no_legend);
}

struct StatusRequest {
  std::string id;
  bool json = false;
};

void add_status_options(CLI::App& cmd, StatusRequest& request) {
  cmd.add_option("id", request.id, "Listener id")->type_name("ID")->required();
  cmd.add_flag("--json", request.json, "One JSON document");
}

int run_status(const StatusRequest& request) {
  return show_status(request.id, request.json);
}

struct StopRequest {
  std::string id;
  std::optional<std::uint32_t> wait_secs;
};

void add_stop_options(CLI::App& cmd, StopRequest& request) {
  cmd.add_option("id", request.id, "Listener id")->type_name("ID")->required();
  cmd.add_option("--wait", request.wait_secs,
                 "Wait until the listener has ended, at most SECONDS "
                 "(default 5); status 1 when it has not")
      ->option_text("[SECONDS]")
      ->expected(0, 1)
      ->default_str("5")
      ->check(whole_number(0, 86400, "seconds"));
}

int run_stop(const StopRequest& request) {
  return ask_stop(request.id, request.wait_secs);
}

}  // namespace

extern const Command kAgentsCommand = {
    .name = "agents",
    .summary = "List the registered listeners of this home",
    // clang-format off
    .page = {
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
    // clang-format on
    .add = bind_request<AgentsRequest, add_agents_options, run_agents>,
};

extern const Command kStatusCommand = {
    .name = "status",
    .summary = "Show a listener's session record, markers, queue and alarms",
    // clang-format off
    .page = {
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
    // clang-format on
    .add = bind_request<StatusRequest, add_status_options, run_status>,
};

extern const Command kStopCommand = {
    .name = "stop",
    .summary = "Ask a running listener to stop",
    // clang-format off
    .page = {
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
    // clang-format on
    .add = bind_request<StopRequest, add_stop_options, run_stop>,
};

}  // namespace zelk
