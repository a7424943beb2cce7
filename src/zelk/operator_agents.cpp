// zelk agents, zelk status and zelk stop: the registry and a listener's
// perch as an operator sees them.
#include <charconv>
#include <chrono>
#include <sstream>

#include "commands.h"
#include "diag.h"
#include "loopback_address.h"
#include "nestory.h"
#include "new_alarm.h"
#include "operator_text.h"
#include "platform/platform.h"
#include "registry.h"
#include "spool.h"
#include "timefmt.h"
#include "types.h"

namespace zelk {

namespace {

// How long a pruning check waits for a connection before it counts the
// address as refusing.
constexpr std::chrono::milliseconds kProbeTimeout{1000};

bool row_process_alive(const AgentRow& row) {
  return row.pid >= 0 && row.pid <= 0xFFFFFFFFLL &&
         process_alive(static_cast<std::uint32_t>(row.pid));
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
  auto stream =
      platform::tcp_connect(endpoint->host, endpoint->port, kProbeTimeout, &err);
  return stream ? Probe::Answers : Probe::Refused;
}

}  // namespace

int run_agents(bool json, bool prune) {
  const fs::path home = find_home_dir();
  auto rows = read_agents(home / "nestory");
  if (!rows) {
    say("cannot read the registry: " + rows.error().message);
    return kExitFailed;
  }
  if (rows->empty()) {
    say("no listener is registered under " + path_text(home));
  }
  int status = kExitDone;
  OrderedJson listed = OrderedJson::array();
  OrderedJson pruned = OrderedJson::array();
  std::ostringstream out;
  for (const auto& row : *rows) {
    const bool running = row_process_alive(row);
    if (prune && !running) {
      // Its process is gone; the row goes only when nothing answers at its
      // address either (the pid may be unreadable, the port still served).
      switch (probe_address(row.address)) {
        case Probe::NotLoopback:
          say("kept " + row.id + ": " + row.address +
              " is not a loopback address");
          break;
        case Probe::Answers:
          say("kept " + row.id + ": its process is gone but " + row.address +
              " accepts connections");
          break;
        case Probe::Refused: {
          bool removed = false;
          auto st = unregister_agent_if_unchanged(row, home / "nestory",
                                                  &removed);
          if (!st) {
            say("could not prune " + row.id + ": " + st.error().message);
            status = kExitFailed;
            break;
          }
          if (removed) {
            say("pruned " + row.id + " (pid " + std::to_string(row.pid) +
                " gone, " + row.address + " refuses connections)");
            pruned.push_back(agent_json(row, false));
            continue;
          }
          // Registered again meanwhile: show the row as it was read.
          break;
        }
      }
    }
    listed.push_back(agent_json(row, running));
    out << row.id << '\t' << row.address << "\tpid " << row.pid << '\t'
        << (running ? "alive" : "not running") << '\n';
  }
  const bool printed =
      json ? print_json({{"agents", std::move(listed)},
                         {"pruned", std::move(pruned)}})
           : print_out(out.str());
  return printed ? status : kExitFailed;
}

int run_status(const std::string& id, bool json) {
  if (!check_id("listener id", id)) return kExitUsage;
  const fs::path home = find_home_dir();
  const fs::path perch = home / "nestory" / platform::path_from_utf8(id);
  if (!path_exists(perch)) {
    say("no listener has run as " + id + " under " + path_text(home));
    return kExitFailed;
  }
  auto record = read_session_record(perch / "info.json");
  const std::int64_t now = now_secs();
  auto inbox = read_inbox(id, home / "nestory", now);
  std::optional<std::int64_t> pending;
  if (inbox) {
    pending = 0;
    for (const auto& row : *inbox) {
      if (!row.deferred) ++*pending;
    }
  }
  auto alarms = load_pulses_readonly(
      home / "pulses" / platform::path_from_utf8(id + ".json"));
  auto next = next_pulse_epoch(alarms.entries);
  struct Marker {
    const char* file;
    const char* member;
  };
  static constexpr Marker kMarkers[] = {{"ready", "ready"},
                                        {".idle-ready", "idle_ready"},
                                        {".has-messages", "has_messages"},
                                        {".stop", "stop"}};

  if (json) {
    OrderedJson doc;
    doc["id"] = id;
    doc["record"] = nullptr;
    if (record) {
      auto parsed = OrderedJson::parse(serialize_info_json(*record), nullptr,
                                       /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) doc["record"] = std::move(parsed);
    }
    OrderedJson markers = OrderedJson::object();
    for (const auto& m : kMarkers) markers[m.member] = path_exists(perch / m.file);
    doc["markers"] = std::move(markers);
    doc["pending_messages"] = pending ? OrderedJson(*pending) : OrderedJson();
    doc["alarms"] = alarms.entries.size();
    doc["next_alarm"] = next ? OrderedJson(*next) : OrderedJson();
    return print_json(doc) ? kExitDone : kExitFailed;
  }
  std::ostringstream out;
  out << "record: "
      << (record ? serialize_info_json(*record) : std::string("none readable"))
      << '\n';
  out << "markers:";
  for (const auto& m : kMarkers) {
    if (path_exists(perch / m.file)) out << ' ' << m.file;
  }
  out << '\n';
  out << "pending messages: "
      << (pending ? std::to_string(*pending)
                  : "unknown (" + inbox.error().message + ")")
      << '\n';
  out << "alarms: " << alarms.entries.size();
  if (next) out << ", next at " << local_rfc3339(*next);
  out << '\n';
  return print_out(out.str()) ? kExitDone : kExitFailed;
}

int run_stop(const std::string& id) {
  if (!check_id("listener id", id)) return kExitUsage;
  const fs::path perch =
      find_home_dir() / "nestory" / platform::path_from_utf8(id);
  if (!path_exists(perch)) {
    say("no listener has run as " + id);
    return kExitFailed;
  }
  auto written = write_file(perch / ".stop", "");
  if (!written) {
    say("cannot request a stop: " + written.error().message);
    return kExitFailed;
  }
  say("stop requested for " + id);
  return kExitDone;
}

}  // namespace zelk
