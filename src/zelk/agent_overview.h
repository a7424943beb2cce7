// What zelk agents and zelk status show of a listener beyond its registry
// row: whether its agent is busy, what waits in its spool and when its next
// alarm is due. Read only; a file that cannot be read is reported in the
// result, never as a failure of the whole look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "zelk/operator_text.h"

namespace zelk {

struct ListenerOverview {
  // Running listeners only: ".idle-ready" is absent, so messages wait in
  // the spool instead of going to the agent at once.
  std::optional<bool> busy;
  // Messages the listener will deliver (not held back); absent with
  // spool_error.
  std::optional<std::int64_t> waiting;
  std::optional<std::string> spool_error;
  // Pending alarms and the earliest due time among them (an overdue one
  // included); both absent with alarm_error.
  std::optional<std::size_t> alarms;
  std::optional<std::int64_t> next_alarm;
  std::optional<std::string> alarm_error;
};

ListenerOverview look_at_listener(const std::filesystem::path& home,
                                  const std::string& id, bool running,
                                  std::int64_t now);

// Adds busy, waiting, spool_error, alarms, next_alarm and alarm_error to a
// JSON object (null where absent).
void add_overview_json(const ListenerOverview& look, OrderedJson* object);

// The columns of zelk agents after the running state: "idle", "busy" or
// "-"; "<n> waiting" or "spool unreadable: <why>"; "next alarm <local time>
// (<in ...>)", "no alarm" or "alarms unreadable: <why>"; tab-separated.
std::vector<std::string> overview_columns(const ListenerOverview& look,
                                          std::int64_t now);

// The session record as indented "  member: value" lines, in the record's
// member order; each project of its history on a line of its own.
std::string record_fields(const InfoJson& record);

}  // namespace zelk
