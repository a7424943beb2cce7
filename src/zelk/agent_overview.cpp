#include "zelk/agent_overview.h"

#include <algorithm>

#include "common/home_layout.h"
#include "common/nestory.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "zelk/new_alarm.h"

namespace zelk {

namespace {

// An unreadable or malformed file gives no alarms, as for the listener; an
// overview says why.
void look_at_alarms(const fs::path& file, ListenerOverview* look) {
  auto cache = load_pulses_readonly(file);
  if (cache.entries.empty() && cache.problem) {
    look->alarm_error = *cache.problem;
    return;
  }
  look->alarms = cache.entries.size();
  for (const auto& entry : cache.entries) {
    if (!look->next_alarm || entry.epoch < *look->next_alarm) {
      look->next_alarm = entry.epoch;
    }
  }
}

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson();
}

// A scalar member's value for a line: texts bare (the empty one as ""), on
// one line.
std::string field_text(const OrderedJson& value) {
  if (value.is_string() && !value.get<std::string>().empty()) {
    return one_line(value.get<std::string>());
  }
  return one_line(
      value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace

std::string record_fields(const InfoJson& record) {
  // Through the record's JSON form, so the lines follow its members.
  auto doc = OrderedJson::parse(serialize_info_json(record), nullptr,
                                /*allow_exceptions=*/false);
  if (!doc.is_object()) return "  (not printable)\n";
  std::string out;
  for (const auto& [member, value] : doc.items()) {
    if (!value.is_array()) {
      out += "  " + member + ": " + field_text(value) + "\n";
      continue;
    }
    out += "  " + member + ":" + (value.empty() ? " none" : "") + "\n";
    for (const auto& element : value) {
      std::string line;
      if (element.is_object()) {
        for (const auto& [key, inner] : element.items()) {
          line += (line.empty() ? "" : ", ") + key + ": " + field_text(inner);
        }
      } else {
        line = field_text(element);
      }
      out += "    " + line + "\n";
    }
  }
  return out;
}

ListenerOverview look_at_listener(const fs::path& home, const std::string& id,
                                  bool running, std::int64_t now) {
  ListenerOverview look;
  // A registry row can carry any id; only a valid one names files.
  if (auto valid = validate_listener_id(id); !valid) {
    look.spool_error = look.alarm_error = valid.error().message;
    return look;
  }
  const HomeLayout layout(home);
  if (running) look.busy = !path_exists(layout.perch(id).idle_ready());

  auto rows = read_inbox(id, layout.nestory(), now);
  if (rows) {
    look.waiting = std::count_if(rows->begin(), rows->end(),
                                 [](const InboxRow& r) { return !r.deferred; });
  } else {
    look.spool_error = rows.error().message;
  }
  look_at_alarms(layout.alarm_file(id), &look);
  return look;
}

void add_overview_json(const ListenerOverview& look, OrderedJson* object) {
  (*object)["busy"] = or_null(look.busy);
  (*object)["waiting"] = or_null(look.waiting);
  (*object)["spool_error"] = or_null(look.spool_error);
  (*object)["alarms"] = or_null(look.alarms);
  (*object)["next_alarm"] = or_null(look.next_alarm);
  (*object)["alarm_error"] = or_null(look.alarm_error);
}

std::vector<std::string> overview_columns(const ListenerOverview& look,
                                          std::int64_t now) {
  std::vector<std::string> cells;
  cells.push_back(look.busy ? (*look.busy ? "busy" : "idle") : "-");
  cells.push_back(look.waiting ? std::to_string(*look.waiting) + " waiting"
                               : "spool unreadable: " + *look.spool_error);
  if (look.alarm_error) {
    cells.push_back("alarms unreadable: " + *look.alarm_error);
  } else if (look.next_alarm) {
    cells.push_back("next alarm " + local_rfc3339(*look.next_alarm) + " (" +
                    due_text(*look.next_alarm, now) + ")");
  } else {
    cells.push_back("no alarm");
  }
  return cells;
}

}  // namespace zelk
