/*
 * Pins down the session record stored in info.json: its exact JSON text, which inputs are read or
 * refused, and how a new record is filled from arguments, the environment and the previous record.
 * Most tables start from one minimal record, held as a struct by minimal_record() and as JSON by
 * record_text(). A read case changes the text and applies the matching change to the struct, so
 * the two must stay in step. The file tests share one perch directory and delete the record
 * between table rows. The closing tests, on the search for a host process and on a marker text,
 * take their input as arguments and touch no files.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "common/nestory.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::ScopedEnv;
using test::ScopedHome;

// Sets only the members that are written for each record; the optional ones stay unset and the
// history empty. record_text() repeats these values as JSON, so a change here needs the same
// change there.
InfoJson minimal_record() {
  InfoJson r;
  r.zelk_id = "z1";
  r.started = "2025-01-31 14:05:09 PT";
  r.mode = "msg";
  // A pid holds either a number or a string, so the type is spelled out to choose the number.
  r.pid = std::uint32_t{7};
  r.session_id = "s-1";
  r.state = PerchState::Listener;
  return r;
}

// Fills the optional members with values that strain the writer: a pid that is text, a parent_pid
// at the top of uint32, and a path with a two-byte UTF-8 character and quotes to escape. The
// escape \xA9 ends before the 'p' because that is not a hex digit.
InfoJson full_record() {
  InfoJson r = minimal_record();
  r.pid = std::string("BUSY");
  r.state = PerchState::Live;
  r.parent_pid = 4294967295u;
  r.parent_id = "p";
  r.agent_id = "a";
  r.cwd = "C:/work/r\xC3\xA9po \"q\"";
  r.project_history = {
      {"zelk", "main", "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"},
      {"other", "dev", "2025-02-01T00:00:00Z", "2025-02-03T00:00:00Z"}};
  return r;
}

TEST(InfoJsonWrite, MinimalRecordIsCompactWithFixedMembers) {
  // Unset optional members and an empty history are left out of the text altogether, not written
  // as null or [].
  EXPECT_EQ(serialize_info_json(minimal_record()),
            R"({"zelk_id":"z1","started":"2025-01-31 14:05:09 PT",)"
            R"("mode":"msg","pid":7,"session_id":"s-1","state":"listener"})");
}

TEST(InfoJsonWrite, FullRecordKeepsOrderAndRoundTrips) {
  const InfoJson r = full_record();
  const std::string text = serialize_info_json(r);
  // The non-ASCII bytes go out as they are, while the quotes are escaped. The cwd line is an
  // ordinary literal because a raw string would not turn \xC3\xA9 into bytes.
  EXPECT_EQ(text,
            R"({"zelk_id":"z1","started":"2025-01-31 14:05:09 PT",)"
            R"("mode":"msg","pid":"BUSY","session_id":"s-1","state":"live",)"
            R"("parent_pid":4294967295,"parent_id":"p","agent_id":"a",)"
            "\"cwd\":\"C:/work/r\xC3\xA9po \\\"q\\\"\","
            R"("project_history":[{"name":"zelk","branch":"main",)"
            R"("first_seen":"2025-01-01T00:00:00Z","last_seen":)"
            R"("2025-01-02T00:00:00Z"},{"name":"other","branch":"dev",)"
            R"("first_seen":"2025-02-01T00:00:00Z","last_seen":)"
            R"("2025-02-03T00:00:00Z"}]})");
  auto back = parse_info_json(text);
  // Stops the test before the dereference below if the text could not be read back.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(InfoJsonWrite, EveryStateNameRoundTrips) {
  const std::vector<std::pair<PerchState, std::string>> names = {
      {PerchState::Listener, "listener"}, {PerchState::Capsule, "capsule"},
      {PerchState::Live, "live"},         {PerchState::Psyche, "psyche"},
      {PerchState::Spine, "spine"},       {PerchState::Touch, "touch"},
      {PerchState::Working, "working"}};
  for (const auto& [state, name] : names) {
    EXPECT_EQ(perch_state_name(state), name);
    EXPECT_EQ(perch_state_from_name(name), state) << name;
  }
  // Names match exactly: a capital letter gives no state, not a default one.
  EXPECT_EQ(perch_state_from_name("Live"), std::nullopt);
  EXPECT_EQ(perch_state_from_name(""), std::nullopt);
}

TEST(InfoJsonWrite, TextThatIsNotUtf8IsASerializationError) {
  InfoJson r = minimal_record();
  // The byte 0xFF cannot occur in UTF-8. The try_ form reports this as a result, while
  // write_session_record() turns the same failure into a fatal stop, as tested further down.
  r.mode = "m\xFF";
  EXPECT_FALSE(try_serialize_info_json(r).ok());
  EXPECT_TRUE(try_serialize_info_json(minimal_record()).ok());
}

// Builds the members of a record from the minimal one: each override
// replaces a member's JSON value (nullopt removes it) or, for a name not in
// the record, appends it.
std::string record_text(
    const std::vector<std::pair<std::string, std::optional<std::string>>>&
        overrides) {
  // Values are raw JSON text, quotes included, so that an override can also supply a wrong type
  // such as -1, [7] or null.
  std::vector<std::pair<std::string, std::optional<std::string>>> members = {
      {"zelk_id", R"("z1")"},     {"started", R"("2025-01-31 14:05:09 PT")"},
      {"mode", R"("msg")"},       {"pid", "7"},
      {"session_id", R"("s-1")"}, {"state", R"("listener")"}};
  // A name already present is replaced where it stands, so the order is kept and a name cannot
  // appear twice. The cases with repeated members therefore write out their JSON by hand.
  for (const auto& [name, value] : overrides) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == name) {
        m.second = value;
        found = true;
      }
    }
    if (!found) members.emplace_back(name, value);
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    // A length above 1 means that a member follows the brace already. Testing the text instead of
    // the loop position keeps the commas right when the first member, zelk_id, has been removed.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + *value;
  }
  return out + "}";
}

// One row of the read table; the name and the text are both shown in the trace when a check fails.
struct ReadCase {
  std::string name;
  std::string text;
  // Applied to the minimal record to give the expected read; empty when the
  // read must fail.
  std::function<void(InfoJson&)> expect;
};

// One history entry as JSON, with the same four values as the struct `entry` in read_cases().
const std::string kEntry =
    R"({"name":"n","branch":"b","first_seen":"f","last_seen":"l"})";

std::vector<ReadCase> read_cases() {
  // Changes nothing but is not empty, so it means that the read succeeds and yields the minimal
  // record. A nullptr in its place would mean that the read must fail.
  auto same = [](InfoJson&) {};
  ProjectHistoryEntry entry{"n", "b", "f", "l"};
  // A pid may be a string or an integer from 0 to 4294967295; 7.0 is refused although it is whole,
  // and 4294967296 is one too many. A quoted "7" stays text and is not converted. Null counts as
  // absent for parent_pid, parent_id, agent_id and cwd, but project_history must be a list if it
  // is there. Unknown members are ignored and order is free, yet a repeated member is refused even
  // when both values agree, inside a history entry too.
  return {
      {"minimal", record_text({}), same},
      {"pid 0", record_text({{"pid", "0"}}),
       [](InfoJson& r) { r.pid = std::uint32_t{0}; }},
      {"pid max", record_text({{"pid", "4294967295"}}),
       [](InfoJson& r) { r.pid = std::uint32_t{4294967295u}; }},
      {"pid quoted number", record_text({{"pid", R"("7")"}}),
       [](InfoJson& r) { r.pid = std::string("7"); }},
      {"pid BUSY", record_text({{"pid", R"("BUSY")"}}),
       [](InfoJson& r) { r.pid = std::string("BUSY"); }},
      {"pid -1", record_text({{"pid", "-1"}}), nullptr},
      {"pid 1.5", record_text({{"pid", "1.5"}}), nullptr},
      {"pid 7.0", record_text({{"pid", "7.0"}}), nullptr},
      {"pid 2^32", record_text({{"pid", "4294967296"}}), nullptr},
      {"pid true", record_text({{"pid", "true"}}), nullptr},
      {"pid null", record_text({{"pid", "null"}}), nullptr},
      {"pid array", record_text({{"pid", "[7]"}}), nullptr},
      {"pid object", record_text({{"pid", "{}"}}), nullptr},
      {"pid missing", record_text({{"pid", std::nullopt}}), nullptr},
      {"state working", record_text({{"state", R"("working")"}}),
       [](InfoJson& r) { r.state = PerchState::Working; }},
      {"state outside the seven", record_text({{"state", R"("idle")"}}),
       nullptr},
      {"state capitalised", record_text({{"state", R"("Live")"}}), nullptr},
      {"state number", record_text({{"state", "2"}}), nullptr},
      {"zelk_id missing", record_text({{"zelk_id", std::nullopt}}), nullptr},
      {"session_id null", record_text({{"session_id", "null"}}), nullptr},
      {"mode number", record_text({{"mode", "1"}}), nullptr},
      {"optionals null",
       record_text({{"parent_pid", "null"},
                    {"parent_id", "null"},
                    {"agent_id", "null"},
                    {"cwd", "null"}}),
       same},
      {"optionals present",
       record_text({{"parent_pid", "12"},
                    {"parent_id", R"("p")"},
                    {"agent_id", R"("a")"},
                    {"cwd", R"("C:/w")"}}),
       [](InfoJson& r) {
         r.parent_pid = 12u;
         r.parent_id = "p";
         r.agent_id = "a";
         r.cwd = "C:/w";
       }},
      {"parent_pid negative", record_text({{"parent_pid", "-1"}}), nullptr},
      {"parent_pid text", record_text({{"parent_pid", R"("5")"}}), nullptr},
      {"cwd number", record_text({{"cwd", "3"}}), nullptr},
      {"history empty list", record_text({{"project_history", "[]"}}), same},
      {"history null", record_text({{"project_history", "null"}}), nullptr},
      {"history plain string",
       record_text({{"project_history", R"(["zelk"])"}}), nullptr},
      {"history entry with extra member",
       record_text({{"project_history",
                     R"([{"x":1,"name":"n","branch":"b","first_seen":"f",)"
                     R"("last_seen":"l"}])"}}),
       [entry](InfoJson& r) { r.project_history = {entry}; }},
      {"history entry missing last_seen",
       record_text({{"project_history",
                     R"([{"name":"n","branch":"b","first_seen":"f"}])"}}),
       nullptr},
      {"history entry twice",
       record_text({{"project_history", "[" + kEntry + "," + kEntry + "]"}}),
       [entry](InfoJson& r) {
         // Equal entries are both kept; reading does not merge them.
         r.project_history = {entry, entry};
       }},
      {"extra member ignored", record_text({{"extra", R"({"a":[1,2]})"}}),
       same},
      {"members in reverse order",
       R"({"state":"listener","session_id":"s-1","pid":7,"mode":"msg",)"
       R"("started":"2025-01-31 14:05:09 PT","zelk_id":"z1"})",
       same},
      {"mode twice",
       R"({"zelk_id":"z1","started":"2025-01-31 14:05:09 PT","mode":"msg",)"
       R"("mode":"msg","pid":7,"session_id":"s-1","state":"listener"})",
       nullptr},
      {"member twice inside a history entry",
       record_text(
           {{"project_history", R"([{"name":"n","name":"n","branch":"b",)"
                                R"("first_seen":"f","last_seen":"l"}])"}}),
       nullptr},
      {"not an object", "[]", nullptr},
      {"trailing text", record_text({}) + "x", nullptr},
      {"empty file", "", nullptr},
      {"truncated", record_text({}).substr(0, 30), nullptr},
      {"string not UTF-8", record_text({{"mode", "\"m\xFF\""}}), nullptr},
  };
}

TEST(InfoJsonRead, TypedReadTable) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto got = parse_info_json(c.text);
    // An empty std::function tests false, which marks the rows whose read must fail.
    if (!c.expect) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // The expected record is built afresh for each row, so one row's change cannot reach the next.
    InfoJson want = minimal_record();
    c.expect(want);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

// Gives each test a perch directory for one fixed id. The home is a member, so it is in place
// before SetUp creates the directory and lasts until the test is over.
class SessionRecordTest : public ::testing::Test {
 protected:
  // The directory has to exist first: write_session_record() does not create it, as the "no-perch"
  // case shows.
  void SetUp() override { fs::create_directories(perch_dir(id_)); }
  // Stores the text as given, without passing it through the serializer, so a test can plant a
  // broken record.
  void write_previous(const std::string& text) {
    test::write_text(info_json_path(id_), text);
  }
  ScopedHome home_;
  const std::string id_ = "rec-1";
};

TEST_F(SessionRecordTest, WriteThenReadBack) {
  InfoJson r = full_record();
  r.zelk_id = id_;
  write_session_record(id_, r);
  EXPECT_EQ(test::read_text(info_json_path(id_)), serialize_info_json(r));
  EXPECT_EQ(read_session_record(info_json_path(id_)), r);

  // A shorter record overwrites in place: nothing of the old text remains.
  write_session_record(id_, minimal_record());
  // This record names itself z1 although it lies in the perch of rec-1: the writer stores the
  // record it is given and does not put the id of the directory in its place.
  EXPECT_EQ(test::read_text(info_json_path(id_)),
            serialize_info_json(minimal_record()));
}

TEST_F(SessionRecordTest, WriteFailuresAreFatalStops) {
  InfoJson bad = minimal_record();
  // 0xC3 opens a two-byte UTF-8 sequence, and the second byte is absent.
  bad.mode = "\xC3";
  try {
    write_session_record(id_, bad);
    // Reached only if the call above returns instead of throwing.
    ADD_FAILURE() << "no fatal stop for text that is not UTF-8";
  } catch (const FatalStop& e) {
    // rfind with position 0 returns 0 only when the message starts with this prefix. The rest of
    // the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to serialize info.json: ", 0),
              0u)
        << e.what();
  }
  // Serialization comes before the file is opened, so a record that cannot be serialized leaves no
  // file behind.
  EXPECT_FALSE(path_exists(info_json_path(id_)));

  // The perch of this id was never created.
  try {
    write_session_record("no-perch", minimal_record());
    ADD_FAILURE() << "no fatal stop for a missing perch";
  } catch (const FatalStop& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to write info.json: ", 0), 0u)
        << e.what();
  }
}

TEST_F(SessionRecordTest, ReadRecordPidTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    std::optional<std::uint32_t> want;
  };
  // Only a pid stored as a JSON number counts. "BUSY" and the quoted "4242" are valid records but
  // yield no pid, the same answer as for a broken or absent file.
  const Case cases[] = {
      {"numeric pid", record_text({{"pid", "4242"}}), 4242u},
      {"BUSY", record_text({{"pid", R"("BUSY")"}}), std::nullopt},
      {"quoted number", record_text({{"pid", R"("4242")"}}), std::nullopt},
      {"failed read", record_text({{"pid", "-1"}}), std::nullopt},
      {"not JSON", std::string("{"), std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, which the "no file" row depends on. Removing a file that is
    // not there is no error.
    fs::remove(info_json_path(id_));
    if (c.text) write_previous(*c.text);
    EXPECT_EQ(read_record_pid(perch_dir(id_)), c.want);
    // Tells the two reasons for an empty pid apart: for "BUSY" the record itself still reads, for
    // "{" it does not.
    EXPECT_EQ(read_session_record(info_json_path(id_)).has_value(),
              c.text && parse_info_json(*c.text).has_value());
  }
}

TEST_F(SessionRecordTest, StateAndCwdTable) {
  std::error_code ec;
  const std::string cwd = path_text(fs::current_path(ec));
  ASSERT_FALSE(ec);
  struct Case {
    const char* name;
    bool live, psyche;
    std::optional<std::string> previous;  // nullopt: no previous record
    PerchState want;
  };
  const std::string prev_live = record_text({{"state", R"("live")"}});
  const std::string prev_psyche = record_text({{"state", R"("psyche")"}});
  // The psyche flag comes first, then the live flag, then the previous record. Only a previous
  // live state carries over; a previous psyche falls back to Listener. The unreadable row contains
  // the word live, but its JSON is cut short, so it counts as having no previous state.
  const Case cases[] = {
      {"live flag", true, false, std::nullopt, PerchState::Live},
      {"psyche flag", false, true, std::nullopt, PerchState::Psyche},
      {"both flags", true, true, prev_live, PerchState::Psyche},
      {"psyche flag ignores previous live", false, true, prev_live,
       PerchState::Psyche},
      {"previous live", false, false, prev_live, PerchState::Live},
      {"previous psyche", false, false, prev_psyche, PerchState::Listener},
      {"previous unreadable", false, false, std::string("{\"state\":\"live\""),
       PerchState::Listener},
      {"no previous", false, false, std::nullopt, PerchState::Listener},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row with no previous record would see the one left by the row before it.
    fs::remove(info_json_path(id_));
    if (c.previous) write_previous(*c.previous);
    InfoJson r = build_session_record(id_, "msg", 99, std::string("sid"),
                                      c.live, c.psyche);
    EXPECT_EQ(r.state, c.want);
    // The working directory is recorded for the live state only, and that includes a live state
    // taken over from the previous record.
    if (c.want == PerchState::Live) {
      EXPECT_EQ(r.cwd, cwd);
    } else {
      EXPECT_EQ(r.cwd, std::nullopt);
    }
    EXPECT_EQ(r.zelk_id, id_);
    EXPECT_EQ(r.mode, "msg");
    EXPECT_EQ(r.pid, PidValue(std::uint32_t{99}));
    EXPECT_EQ(r.session_id, "sid");
    EXPECT_EQ(r.parent_id, std::nullopt);
    EXPECT_EQ(r.agent_id, std::nullopt);
    EXPECT_TRUE(r.project_history.empty());
    const auto& s = r.started;
    // The date and time take 19 characters and the shortest label, " PT", three more, so a
    // complete stamp has at least 22.
    EXPECT_TRUE(s.size() > 20 && (s.ends_with(" PT") || s.ends_with(" PST") ||
                                  s.ends_with(" PDT")))
        << s;
  }
}

// Covers the sources of the session id in order of precedence: the argument, then ZELK_SESSION_ID,
// then a generated id. Each setting of the variable has its own block, so it ends before the next
// one starts.
TEST_F(SessionRecordTest, SessionIdSources) {
  {
    ScopedEnv env("ZELK_SESSION_ID", std::string(""));
    EXPECT_EQ(build_session_record(id_, "msg", 1, std::nullopt, false, false)
                  .session_id,
              "");
    // An id passed as an argument wins over the variable even while that is set.
    EXPECT_EQ(
        build_session_record(id_, "msg", 1, std::string("given"), false, false)
            .session_id,
        "given");
  }
  {
    ScopedEnv env("ZELK_SESSION_ID", std::string("from-env"));
    EXPECT_EQ(build_session_record(id_, "msg", 1, std::nullopt, false, false)
                  .session_id,
              "from-env");
  }
  {
    // With neither an argument nor the variable, the id is made of digits, a hyphen and the
    // process id, for example 123-45 for process 45.
    ScopedEnv env("ZELK_SESSION_ID", std::nullopt);
    const std::string sid =
        build_session_record(id_, "msg", 1, std::nullopt, false, false)
            .session_id;
    const std::string suffix = "-" + std::to_string(platform::current_pid());
    // Has to stop the test on failure: for an id shorter than the suffix, the unsigned subtraction
    // below would wrap around.
    ASSERT_TRUE(sid.ends_with(suffix)) << sid;
    const std::string nanos = sid.substr(0, sid.size() - suffix.size());
    EXPECT_FALSE(nanos.empty());
    // No position found means that the part before the suffix consists of digits only.
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << sid;
  }
}

TEST(HostParentWalk, Table) {
  using platform::ProcessEntry;
  std::vector<ProcessEntry> long_chain;  // 100 -> 101 -> ... -> 112
  // Entries are given as pid, parent pid and name. The last one, 112, points to 113, which is not
  // in the table, so the chain has an end.
  for (std::uint32_t pid = 100; pid <= 112; ++pid) {
    long_chain.push_back({pid, pid + 1, "node.exe"});
  }
  auto chain_with_claude_at = [&](std::uint32_t pid) {
    auto t = long_chain;
    // The pids run without gaps from 100, so pid - 100 is the index. The change is made on a copy,
    // which leaves long_chain without a match for the other rows.
    t[pid - 100].exe_name = "claude.exe";
    return t;
  };
  struct Case {
    const char* name;
    std::vector<ProcessEntry> table;
    std::uint32_t own;
    std::optional<std::uint32_t> want;
  };
  // The search climbs from the own process and returns the nearest ancestor with the wanted name,
  // compared as a whole, ignoring case and with or without ".exe". It looks at ten ancestors: from
  // 100, pid 110 is the tenth and is found, 111 is the eleventh and is not. With no match the
  // direct parent is returned, even if it has no entry in the table or the chain loops. A parent
  // id of 0, or no entry for the own process, gives no result.
  const Case cases[] = {
      {"own -> shell -> node -> Claude.exe -> explorer",
       {{10, 20, "bash.exe"},
        {20, 30, "node.exe"},
        {30, 40, "Claude.exe"},
        {40, 50, "explorer.exe"},
        {1, 10, "zelk.exe"}},
       1,
       30u},
      {"claude is the direct parent",
       {{1, 2, "zelk"}, {2, 3, "CLAUDE"}},
       1,
       2u},
      {"claude as the 10th ancestor", chain_with_claude_at(110), 100, 110u},
      {"claude as the 11th ancestor is too far", chain_with_claude_at(111), 100,
       101u},
      {"no claude at all", long_chain, 100, 101u},
      {"name only contains claude",
       {{1, 2, "zelk"}, {2, 3, "myclaude.exe"}, {3, 0, "init"}},
       1,
       2u},
      {"cycle without claude",
       {{1, 2, "zelk"}, {2, 3, "a"}, {3, 2, "b"}},
       1,
       2u},
      {"own process is its own parent", {{1, 1, "zelk"}}, 1, 1u},
      {"parent missing from the table", {{1, 2, "zelk"}}, 1, 2u},
      {"parent id 0", {{1, 0, "zelk"}}, 1, std::nullopt},
      {"own process missing", {{2, 3, "claude"}}, 1, std::nullopt},
      {"empty table", {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_host_parent_pid_in(c.table, c.own), c.want);
  }
}

TEST(WorkingPerchNotice, FoundAnywhereCaseSensitive) {
  // The marker may stand anywhere in the text, but it must be complete: lower case or a lost
  // closing bracket is no match.
  const std::pair<const char*, bool> cases[] = {
      {"[WORKING_PERCH_NOTICE]", true},
      {"note: [WORKING_PERCH_NOTICE] at work", true},
      {"[working_perch_notice]", false},
      {"[WORKING_PERCH_NOTICE", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(has_working_perch_notice(text), want) << text;
  }
}

}  // namespace
}  // namespace zelk
