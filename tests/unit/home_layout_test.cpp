// The names below are typed out on purpose: they are the on-disk layout that
// other processes and earlier versions rely on.
#include "common/home_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/markers.h"
#include "common/nestory.h"
#include "platform/platform.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The expected text is spelled out next to each call, so a renamed file fails here even when all
// the code agrees on the new name. A row added for a new path needs its literal name, not one
// built from the layout.
TEST(HomeLayoutPaths, EveryPathBelowAHome) {
  // The home is relative and need not exist, since the table compares text only.
  const fs::path home = fs::path("base") / "home";
  const HomeLayout layout(home);
  const PerchLayout perch = layout.perch("Li-1");
  // Kept in a variable because alarm_lock_of() takes the alarm file's path, not an id: it appends
  // ".lock" to the whole name, giving "Li-1.json.lock".
  const fs::path alarm = layout.alarm_file("Li-1");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {layout.home(), ""},
      {layout.nestory(), "/nestory"},
      {layout.pulses(), "/pulses"},
      {layout.registry(), "/nestory/.registry"},
      {perch.dir(), "/nestory/Li-1"},
      {perch.ready(), "/nestory/Li-1/ready"},
      {perch.idle_ready(), "/nestory/Li-1/.idle-ready"},
      {perch.has_messages(), "/nestory/Li-1/.has-messages"},
      {perch.stop(), "/nestory/Li-1/.stop"},
      {perch.marker(Marker::kPoison), "/nestory/Li-1/poison"},
      {perch.inbox(), "/nestory/Li-1/inbox"},
      {perch.info_json(), "/nestory/Li-1/info.json"},
      {perch.status_line(), "/nestory/Li-1/status"},
      {perch.listener_lock(), "/nestory/Li-1/listener.lock"},
      {perch.spool(), "/nestory/Li-1/spool.db"},
      {perch.spool_wal(), "/nestory/Li-1/spool.db-wal"},
      {perch.spool_shm(), "/nestory/Li-1/spool.db-shm"},
      {perch.drain_lock(), "/nestory/Li-1/spool.drain.lock"},
      {perch.history(), "/nestory/Li-1/history.db"},
      {alarm, "/pulses/Li-1.json"},
      {alarm_lock_of(alarm), "/pulses/Li-1.json.lock"},
      {alarm_file_in(layout.pulses(), "Li-1"), "/pulses/Li-1.json"},
  };
  for (const auto& [path, below] : cases) {
    // The empty suffix for home() demands exactly "base/home", with no trailing separator. The
    // forward slashes are expected on Windows too, where fs::path joins with a backslash, so
    // path_text() has to even that out.
    EXPECT_EQ(path_text(path), "base/home" + below);
  }
  // The same perch whether found from the home or from its nestory.
  EXPECT_EQ(perch_in(layout.nestory(), "Li-1").dir(), perch.dir());
  EXPECT_EQ(registry_in(layout.nestory()), layout.registry());
  // An id in UTF-8 names the file it spells.
  EXPECT_EQ(platform::path_to_utf8(layout.perch("caf\u00e9").dir().filename()),
            "caf\u00e9");
}

TEST(HomeLayoutPaths, CreatesNothing) {
  test::TempDir dir;
  // The home itself is left uncreated below the temporary directory, so the emptiness check at the
  // end also notices a layout that makes only its home.
  const HomeLayout layout(dir.path() / "home");
  const PerchLayout perch = layout.perch("x");
  for (const auto& path :
       {layout.nestory(), layout.pulses(), layout.registry(), perch.ready(),
        perch.inbox(), perch.spool(), perch.listener_lock(),
        layout.alarm_file("x"), alarm_lock_of(layout.alarm_file("x"))}) {
    EXPECT_FALSE(path.empty());
  }
  // With an error code, is_empty() returns false on failure instead of throwing, so a directory
  // that cannot be read fails the test too.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(dir.path(), ec)) << "something was created";
}

// The creating functions and the layout agree on every path they share.
TEST(HomeLayoutPaths, CreatingFunctionsWrapTheLayout) {
  // The free functions below take no home argument; they have to arrive at this scoped home by
  // themselves.
  test::ScopedHome home;
  const HomeLayout layout(home.path());
  EXPECT_EQ(nestory_dir(), layout.nestory());
  EXPECT_EQ(find_nestory_dir(), layout.nestory());
  EXPECT_EQ(pulses_dir(), layout.pulses());
  EXPECT_EQ(perch_dir("w"), layout.perch("w").dir());
  EXPECT_EQ(ready_path("w"), layout.perch("w").ready());
  EXPECT_EQ(info_json_path("w"), layout.perch("w").info_json());
  EXPECT_EQ(pulse_file_path("w"), layout.alarm_file("w"));

  // The markers the perch functions set land where the layout says.
  fs::create_directories(perch_dir("w"));
  set_idle_ready("w");
  set_has_messages("w");
  write_status_line("w", 1, "msg");
  const PerchLayout perch = layout.perch("w");
  for (const auto& path :
       {perch.idle_ready(), perch.has_messages(), perch.status_line()}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

// The id is what precedes a final ".json", matched with case and never empty: "a.b.json" gives
// "a.b", while ".json" alone gives nothing. Lock and temporary files beside an alarm therefore do
// not pass for alarms.
TEST(HomeLayoutPaths, AlarmIdOfAFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases =
      {
          {"a.json", "a"},
          {"a.b.json", "a.b"},
          {".json", std::nullopt},
          {"a.json.tmp", std::nullopt},
          {"a.json.lock", std::nullopt},
          {"a.JSON", std::nullopt},
          {"a", std::nullopt},
          {"", std::nullopt},
      };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(HomeLayout::alarm_id(name), want) << "name \"" << name << "\"";
  }
  // The name of an alarm file gives its id back.
  const fs::path file = HomeLayout("h").alarm_file("q.1");
  // The dot in the id matters: "q.1" becomes "q.1.json", and cutting at the first dot would return
  // "q".
  EXPECT_EQ(HomeLayout::alarm_id(platform::path_to_utf8(file.filename())),
            "q.1");
}

// The part from the last dot on must be exactly ".msg", with at least one character before it. In
// "..msg" the last dot is the second character, leaving "." as the stem, so it counts; ".msg" has
// no stem and does not.
TEST(HomeLayoutPaths, InboxMessagesByTheirLastDot) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.msg", true},   {"a.b.msg", true},    {"..msg", true},
      {"a.MSG", false},  {".msg", false},      {"msg", false},
      {"a.msgx", false}, {"a.msg.txt", false}, {"a.", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(is_inbox_message(name), want) << "name \"" << name << "\"";
  }
}

TEST(MarkerTable, OneRowPerMarker) {
  std::set<std::string> files;
  for (const auto& spec : kMarkerTable) {
    // Addresses are compared, so marker_spec() must return a reference into the table, not to a
    // copy. Two rows for one marker would fail as well, because the look-up can return only one of
    // them.
    EXPECT_EQ(&marker_spec(spec.marker), &spec) << spec.file;
    files.insert(spec.file);
  }
  // The set drops duplicates, so a shared file name makes it smaller than the table.
  EXPECT_EQ(files.size(), std::size(kMarkerTable))
      << "two markers share a file";
}

TEST(MarkerTable, StatusMembersAndCleanedMarkers) {
  std::vector<std::string> members, shown_files, cleaned;
  for (const auto& spec : kMarkerTable) {
    // A row without a member name is left out of the status output. The test also keeps a null
    // pointer from being turned into a string.
    if (spec.member) {
      members.push_back(spec.member);
      shown_files.push_back(spec.file);
    }
    // Being shown and being cleaned are independent: "poison" is cleaned but not shown, ".stop" is
    // shown but not cleaned. Vectors keep the table's order, so reordering its rows fails here.
    if (spec.cleaned) cleaned.push_back(spec.file);
  }
  // status --json's "markers" members, in their order; status shows the
  // files of the same markers.
  EXPECT_EQ(members, (std::vector<std::string>{"ready", "idle_ready",
                                               "has_messages", "stop"}));
  EXPECT_EQ(shown_files, (std::vector<std::string>{"ready", ".idle-ready",
                                                   ".has-messages", ".stop"}));
  // A stop request outlives the clean-up; the rest go.
  EXPECT_EQ(cleaned, (std::vector<std::string>{"ready", ".idle-ready",
                                               ".has-messages", "poison"}));
}

// clean_perch removes exactly the rows marked cleaned.
TEST(MarkerTable, CleanPerchFollowsTheTable) {
  test::TempDir dir;
  const PerchLayout perch(dir.path() / "p");
  fs::create_directories(perch.dir());
  for (const auto& spec : kMarkerTable) {
    // Every marker is written first, so one that is absent afterwards was removed by
    // clean_perch().
    test::write_text(perch.marker(spec.marker), "x");
  }
  clean_perch(perch.dir());
  for (const auto& spec : kMarkerTable) {
    EXPECT_EQ(fs::exists(perch.marker(spec.marker)), !spec.cleaned)
        << spec.file;
  }
}

}  // namespace
}  // namespace zelk
