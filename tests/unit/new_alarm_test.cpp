/*
 * Checks alarm files from both ends: raw JSON text is read into entries, and entries are written
 * back and compared byte for byte. Loading returns a cache holding the usable entries, the file's
 * state and, for an unusable text, a problem. Scheduling builds on what is in the file: it appends
 * one element to a readable array and refuses when the text cannot be read. Saving writes just the
 * entries it is given. Tests that use an id need a ScopedHome alive first, because the id resolves
 * to a path below that home; the others work on plain paths in a TempDir.
 */
#include "zelk/new_alarm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/nestory.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {

namespace {

using test::ScopedHome;
using test::TempDir;
namespace fs = std::filesystem;

// Two levels of failure are told apart here: a bad element is dropped while its neighbours stay,
// but a text that is not one valid JSON array yields no entries at all. So the invalid UTF-8 in a
// second element also costs the well-formed first one.
TEST(LoadPulses, KeepsWellFormedElementsAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    // Entries are braced as message first, then epoch, the reverse of the key order in the JSON
    // texts.
    std::vector<PulseEntry> want;
  };
  // An epoch must be written as an integer: 12.0 and 1e3 are dropped although their values are
  // whole. The limits are exact too: 9223372036854775807 is kept, while one more is dropped
  // instead of wrapping or being rounded. Rows holding raw bytes such as \xff use ordinary
  // literals, since a raw string would keep the backslash as text.
  const std::vector<Case> cases = {
      {"fraction epoch",
       R"([{"epoch":12.5,"message":"a"},{"epoch":5,"message":"keep"}])",
       {{"keep", 5}}},
      {"integral fraction", R"([{"epoch":12.0,"message":"a"}])", {}},
      {"exponent epoch", R"([{"epoch":1e3,"message":"a"}])", {}},
      {"string epoch", R"([{"epoch":"5","message":"a"}])", {}},
      {"missing epoch", R"([{"message":"a"}])", {}},
      {"missing message", R"([{"epoch":5}])", {}},
      {"number message", R"([{"epoch":5,"message":7}])", {}},
      {"null message", R"([{"epoch":5,"message":null}])", {}},
      {"int64 max",
       R"([{"epoch":9223372036854775807,"message":"max"}])",
       {{"max", INT64_MAX}}},
      {"int64 max + 1",
       R"([{"epoch":9223372036854775808,"message":"over"}])",
       {}},
      {"int64 min",
       R"([{"epoch":-9223372036854775808,"message":"min"}])",
       {{"min", INT64_MIN}}},
      {"int64 min - 1",
       R"([{"epoch":-9223372036854775809,"message":"under"}])",
       {}},
      {"negative", R"([{"epoch":-5,"message":"neg"}])", {{"neg", -5}}},
      {"empty message", R"([{"epoch":1,"message":""}])", {{"", 1}}},
      {"escapes and UTF-8",
       "[{\"epoch\":1,\"message\":\"caf\\u00e9 \xc3\xa9 \\\"q\\\"\\n\"}]",
       {{"caf\xc3\xa9 \xc3\xa9 \"q\"\n", 1}}},
      {"extra keys in any order",
       R"([{"purpose":"p","message":"m","x":[1,{"y":2}],"epoch":3}])",
       {{"m", 3}}},
      {"non-object elements",
       R"([1,"x",null,[],true,{"epoch":2,"message":"b"}])",
       {{"b", 2}}},
      {"file order kept, duplicates too",
       R"([{"epoch":9,"message":"z"},{"epoch":1,"message":"a"},{"epoch":9,"message":"z"}])",
       {{"z", 9}, {"a", 1}, {"z", 9}}},
      {"object instead of array", R"({"epoch":5,"message":"a"})", {}},
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"not JSON", "hello", {}},
      {"empty file", "", {}},
      {"trailing garbage", R"([{"epoch":1,"message":"a"}] x)", {}},
      {"invalid UTF-8 in a string",
       "[{\"epoch\":1,\"message\":\"a\xff\"}]",
       {}},
      {"invalid UTF-8 in another element",
       "[{\"epoch\":1,\"message\":\"a\"},{\"x\":\"\xc3\x28\"}]",
       {}},
      {"byte-order mark", "\xef\xbb\xbf[{\"epoch\":1,\"message\":\"a\"}]", {}},
      {"nesting beyond any alarm file",
       std::string(200, '[') + std::string(200, ']'),
       {}},
  };
  TempDir tmp;
  fs::path path = tmp.path() / "p.json";
  for (const auto& c : cases) {
    // The cut to 120 bytes keeps the nesting row, 400 brackets long, from flooding a failure
    // report.
    SCOPED_TRACE(std::string(c.name) + ": " + c.text.substr(0, 120));
    test::write_text(path, c.text);
    PulseCache cache = load_pulses(path);
    EXPECT_EQ(cache.entries, c.want);
    // Even the rows that give no entries, such as the empty file, must record a state: it belongs
    // to the file, not to the success of parsing.
    ASSERT_TRUE(cache.modified.has_value());
    EXPECT_EQ(cache.modified, platform::file_state(path));
  }
}

// A rewrite with the same bytes, even within one tick of a coarse clock,
// still counts as a change: every write replaces the file.
TEST(LoadPulses, EveryRewriteChangesTheRecordedState) {
  TempDir tmp;
  fs::path path = tmp.path() / "p.json";
  save_pulses(path, {{"same", 5}});
  auto first = load_pulses(path).modified;
  save_pulses(path, {{"same", 5}});
  auto second = load_pulses(path).modified;
  // Both states are dereferenced below, so the test has to stop here if either is absent.
  ASSERT_TRUE(first && second);
  // Equal sizes show that the length cannot reveal the rewrite; the differing identity is what
  // does.
  EXPECT_EQ(first->size, second->size);
  EXPECT_NE(first, second);
  EXPECT_NE(first->identity, second->identity);
}

TEST(LoadPulses, MissingFileHasNoModificationTime) {
  TempDir tmp;
  // Nothing creates none.json. The absent state is what separates a missing file from an empty
  // one, which also has no entries but does have a state.
  PulseCache cache = load_pulses(tmp.path() / "none.json");
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_FALSE(cache.modified.has_value());
}

TEST(SchedulePulse, WritesTheExactLayout) {
  ScopedHome home;
  schedule_pulse("sched", 1700000000, "hello");
  fs::path path = pulse_file_path("sched");
  EXPECT_EQ(path, home.path() / "pulses" / "sched.json");
  // The one message is stored under both message and purpose, and the array ends at its bracket
  // with no newline after it.
  const std::string one =
      "  {\n"
      "    \"epoch\": 1700000000,\n"
      "    \"message\": \"hello\",\n"
      "    \"purpose\": \"hello\"\n"
      "  }";
  EXPECT_EQ(test::read_text(path), "[\n" + one + "\n]");

  // An identical alarm is appended as a second element, not merged with the first.
  schedule_pulse("sched", 1700000000, "hello");
  EXPECT_EQ(test::read_text(path), "[\n" + one + ",\n" + one + "\n]");

  schedule_pulse("sched", -7, "caf\xc3\xa9 \"q\" \\ \n\t\x01");
  std::string text = test::read_text(path);
  const std::string third =
      "  {\n"
      "    \"epoch\": -7,\n"
      "    \"message\": \"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\\t\\u0001\",\n"
      "    \"purpose\": \"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\\t\\u0001\"\n"
      "  }";
  EXPECT_EQ(text, "[\n" + one + ",\n" + one + ",\n" + third + "\n]");
  EXPECT_FALSE(fs::exists(home.path() / "pulses" / "sched.json.tmp"));
  // Entries come back in file order, not by time: -7 is the earliest epoch yet stays last because
  // it was added last.
  EXPECT_EQ(load_pulses(path).entries,
            (std::vector<PulseEntry>{{"hello", 1700000000},
                                     {"hello", 1700000000},
                                     {"caf\xc3\xa9 \"q\" \\ \n\t\x01", -7}}));
}

TEST(SchedulePulse, CarriesUnknownElementsOverUntilTheNextSave) {
  ScopedHome home;
  fs::path path = pulse_file_path("odd");
  // None of these four elements gives a usable entry: a fractional epoch, a bare string, a text
  // epoch and a numeric message.
  test::write_text(
      path, R"([{"epoch":12.5,"message":"frac"},"str",)"
            R"({"b":1,"a":[true,null],"epoch":"x"},{"message":3,"epoch":4}])");
  schedule_pulse("odd", 7, "new");
  // Carried elements keep their values and their key order, with b still before a, but are laid
  // out again with the file's two-space indentation.
  EXPECT_EQ(test::read_text(path),
            "[\n"
            "  {\n"
            "    \"epoch\": 12.5,\n"
            "    \"message\": \"frac\"\n"
            "  },\n"
            "  \"str\",\n"
            "  {\n"
            "    \"b\": 1,\n"
            "    \"a\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"epoch\": \"x\"\n"
            "  },\n"
            "  {\n"
            "    \"message\": 3,\n"
            "    \"epoch\": 4\n"
            "  },\n"
            "  {\n"
            "    \"epoch\": 7,\n"
            "    \"message\": \"new\",\n"
            "    \"purpose\": \"new\"\n"
            "  }\n"
            "]");
  PulseCache cache = load_pulses(path);
  EXPECT_EQ(cache.entries, (std::vector<PulseEntry>{{"new", 7}}));
  // The cache holds just the usable entry, so saving it drops the four foreign elements. The
  // purpose key goes as well, since this layout writes epoch and message alone.
  save_pulses(path, cache.entries);
  EXPECT_EQ(test::read_text(path),
            "[\n  {\n    \"epoch\": 7,\n    \"message\": \"new\"\n  }\n]");
}

// A file that is there but cannot be used is left alone: its alarms would
// be lost. Its problem names what is wrong; malformed elements are no
// problem (they are skipped one by one).
TEST(SchedulePulse, NeverReplacesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string problem;  // start of PulseCache::problem
  };
  // Columns count bytes from 1 and point at the byte that breaks the parse. In the trailing comma
  // row the comma is byte 27 and the closing bracket, where a value was expected, is byte 28. In
  // "not json" the n could still begin null, so the o at column 2 is the culprit.
  const std::vector<Case> cases = {
      {"empty object", "{}", "not a JSON array"},
      {"not JSON", "not json",
       "not valid JSON (line 1, column 2: syntax error while parsing value"},
      {"trailing comma", "[{\"epoch\":1,\"message\":\"a\"},]",
       "not valid JSON (line 1, column 28: "},
      {"invalid UTF-8", "[{\"epoch\":1,\"message\":\"\xff\"}]",
       "not valid JSON (line 1, column 24: "},
      {"empty file", "", "not valid JSON (line 1, column 1: "},
      {"byte-order mark", "\xef\xbb\xbf[{\"epoch\":1,\"message\":\"a\"}]",
       "not valid JSON (it begins with a byte-order mark)"},
      // Deep enough to exhaust the stack of a recursive writer.
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
       "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHome home;
    fs::path path = pulse_file_path("r");
    test::write_text(path, c.text);
    auto cache = load_pulses(path);
    ASSERT_TRUE(cache.problem.has_value());
    // A search anchored at position 0 returns 0 only if the problem starts with the expected text,
    // which leaves the rest of the parser's wording open.
    EXPECT_EQ(cache.problem->rfind(c.problem, 0), 0u) << *cache.problem;
    EXPECT_EQ(cache.problem->find("last read"), std::string::npos);

    Status s = schedule_pulse_checked("r", 1, "only");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Failed to read alarm file " +
                                     display_path(path) + ": " +
                                     *cache.problem);
    // The unchecked variant meets the same refusal without throwing. The file is compared after
    // both calls, so neither may have touched it.
    schedule_pulse("r", 1, "only");
    EXPECT_EQ(test::read_text(path), c.text);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // The counterpart to the loop: both elements are malformed but the array itself is valid, so
  // there is no problem and scheduling goes ahead.
  ScopedHome home;
  fs::path path = pulse_file_path("ok");
  test::write_text(path, R"([{"epoch":"x","message":"a"},7])");
  EXPECT_FALSE(load_pulses(path).problem.has_value());
  EXPECT_TRUE(schedule_pulse_checked("ok", 1, "m").ok());
  EXPECT_EQ(parse_pulses(test::read_text(path)),
            (std::vector<PulseEntry>{{"m", 1}}));
}

TEST(SchedulePulse, CheckedVariantReportsAFailedWrite) {
  ScopedHome home;
  fs::path path = pulse_file_path("blocked");
  // A directory where the temporary should go: the write cannot happen.
  fs::create_directories(path.string() + ".tmp");
  Status s = schedule_pulse_checked("blocked", 1, "m");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("Failed to ", 0), 0u) << s.error().message;
  EXPECT_FALSE(fs::exists(path));
  // A directory where the file should be cannot be read: refused too.
  fs::create_directories(pulse_file_path("dir"));
  s = schedule_pulse_checked("dir", 1, "m");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("Failed to read alarm file ", 0), 0u)
      << s.error().message;
  EXPECT_TRUE(fs::is_directory(pulse_file_path("dir")));
  // Another id in the same home still works, so each failure above is tied to its own path.
  EXPECT_TRUE(schedule_pulse_checked("fine", 1, "m").ok());
}

TEST(SchedulePulse, InvalidIdCreatesNothing) {
  ScopedHome home;
  EXPECT_THROW(pulse_file_path("../x"), FatalStop);
  EXPECT_THROW(schedule_pulse("a/b", 1, "m"), FatalStop);
  EXPECT_THROW(schedule_pulse("", 1, "m"), FatalStop);
  // An empty home means the id is checked before any directory is made; a leftover pulses
  // directory would already fail this.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(SavePulses, LayoutAndTemporaryName) {
  TempDir tmp;
  fs::path path = tmp.path() / "s.json";
  // An empty list is written as a bare pair of brackets, without the line breaks that surround
  // elements.
  save_pulses(path, {});
  EXPECT_EQ(test::read_text(path), "[]");

  save_pulses(path, {{"a", 1}, {"b\xc3\xa9", -2}, {"a", 1}});
  EXPECT_EQ(test::read_text(path),
            "[\n"
            "  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  },\n"
            "  {\n    \"epoch\": -2,\n    \"message\": \"b\xc3\xa9\"\n  },\n"
            "  {\n    \"epoch\": 1,\n    \"message\": \"a\"\n  }\n"
            "]");
  EXPECT_FALSE(fs::exists(tmp.path() / "s.json.tmp"));
  EXPECT_EQ(serialize_pulses({}), "[]");

  // Without a file name the temporary is "new_alarm.json.tmp"; the rename
  // onto the directory fails and leaves it behind.
  fs::create_directories(tmp.path() / "d");
  save_pulses(tmp.path() / "d" / "", {{"x", 3}});
  EXPECT_EQ(test::read_text(tmp.path() / "d" / "new_alarm.json.tmp"),
            serialize_pulses({{"x", 3}}));
}

TEST(NextPulseEpoch, SmallestStrictlyFutureEpoch) {
  EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
  std::int64_t now = now_secs();
  // An entry due exactly now does not count as future. A clock tick before the call cannot disturb
  // this, as it only moves the entries further into the past.
  EXPECT_EQ(next_pulse_epoch({{"a", now - 10}, {"b", INT64_MIN}, {"c", now}}),
            std::nullopt);
  // The 50 second margin keeps a tick from changing the answer, and the smallest future epoch wins
  // although a larger one comes first.
  EXPECT_EQ(next_pulse_epoch({{"a", now + 500},
                              {"b", now + 50},
                              {"c", now - 3},
                              {"d", INT64_MAX}}),
            now + 50);

  // Entries at now and now + 1: the later one, unless the clock ticked.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::int64_t before = now_secs();
    auto next = next_pulse_epoch({{"now", before}, {"soon", before + 1}});
    // If the clock moved, before + 1 may no longer be in the future. With before at 100 and the
    // call made at 101, the epoch 101 is not strictly later and the result would be empty, so the
    // attempt is discarded.
    if (now_secs() != before) continue;
    EXPECT_EQ(next, before + 1);
    return;
  }
  FAIL() << "the clock ticked during every attempt";
}

}  // namespace
}  // namespace zelk
