// An alarm file that cannot be read, a spool that cannot take a fired alarm,
// an alarm file that cannot be written back: zelk says so, keeps every alarm
// and never replaces a file it could not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "home_fixtures.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

std::string alarm_json(
    const std::vector<std::pair<std::int64_t, std::string>>& alarms) {
  Json list = Json::array();
  for (const auto& [epoch, message] : alarms) {
    list.push_back({{"epoch", epoch}, {"message", message}});
  }
  return list.dump(2);
}

// Three alarms with a trailing comma added by hand after the last one.
std::string three_with_trailing_comma() {
  std::string text = alarm_json(
      {{4000000000, "one"}, {4000000001, "two"}, {4000000002, "three"}});
  text.insert(text.rfind('}') + 1, ",");
  return text;
}

struct BrokenFile {
  const char* name;
  std::string text;     // written as the alarm file; unused for a directory
  bool directory;       // a directory where the file belongs
  const char* problem;  // part of the reason zelk gives
};

std::vector<BrokenFile> broken_files() {
  return {
      {"trailing comma", three_with_trailing_comma(), false,
       "not valid JSON (line 14, column 1: "},
      {"not JSON", "hello", false, "not valid JSON (line 1, column 1: "},
      {"not an array", R"({"epoch":4000000000,"message":"one"})", false,
       "not a JSON array"},
      {"byte-order mark", "\xef\xbb\xbf" + alarm_json({{4000000000, "one"}}),
       false, "byte-order mark"},
      {"directory", "", true, "Failed to "},
  };
}

class AlarmFileFailures : public HomeCommandTest {
 protected:
  void make_broken(const BrokenFile& c, const std::string& id) {
    fs::create_directories(home_ / "pulses");
    if (c.directory) {
      fs::create_directories(pulse_file(id) / "inside");
    } else {
      write_text(pulse_file(id), c.text);
    }
  }
  // The file as it stands (for a directory: what is inside it).
  std::string file_text(const BrokenFile& c, const std::string& id) {
    if (c.directory) return exists(pulse_file(id) / "inside") ? "dir" : "gone";
    return read_text(pulse_file(id));
  }
};

TEST_F(AlarmFileFailures, PulsesOfAnUnreadableFileFailsAndSaysWhy) {
  int n = 0;
  const auto broken = broken_files();
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(n++);
    make_broken(c, id);
    const std::string path = platform::path_to_utf8(pulse_file(id));

    auto r = run({"pulses", id});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, path)) << r.err;
    EXPECT_TRUE(contains(r.err, c.problem)) << r.err;
    EXPECT_FALSE(contains(r.err, "no pending alarms")) << r.err;

    r = run({"pulses", id, "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "") << "no alarm list for a file that was not read";
    EXPECT_TRUE(contains(r.err, c.problem)) << r.err;
  }
  // Every listener's: the readable files are listed, each other one said.
  write_text(pulse_file("good"), alarm_json({{4000000000, "listed"}}));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"pulses", "--all"},
        {"pulses", "--all", "--json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << shown(args) << r.err;
    EXPECT_TRUE(contains(r.out, "listed")) << shown(args) << r.out;
    EXPECT_EQ(count_of(r.err, "cannot list the alarms of p"), broken.size())
        << shown(args) << r.err;
  }
}

// The reason pulses gives is the one agents shows for the same file.
TEST_F(AlarmFileFailures, PulsesAndAgentsGiveTheSameReason) {
  const std::string id = "same";
  make_broken(broken_files()[0], id);
  ZelkProcess ended(dir_.path(), {"--version"}, env());
  ASSERT_EQ(ended.wait(kLimit), 0);
  put_agent_row_below(nestory(), id, "127.0.0.1:9", ended.pid());
  auto doc = parsed(run({"agents", "--json"}));
  ASSERT_EQ(doc["agents"].size(), 1u) << doc;
  ASSERT_TRUE(doc["agents"][0]["alarm_error"].is_string()) << doc;
  const std::string reason = doc["agents"][0]["alarm_error"];
  EXPECT_TRUE(contains(reason, "not valid JSON (line 14")) << reason;
  auto r = run({"pulses", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, ": " + reason + "\n")) << r.err << "\n" << reason;
}

TEST_F(AlarmFileFailures, PulseAndCancelNeverReplaceAFileTheyCannotRead) {
  const std::vector<std::vector<std::string>> changes = {
      {"pulse", "ID", "--in", "60", "four"},
      {"pulse", "--cancel", "ID", "--all"},
      {"pulse", "--cancel", "ID", "1"},
      {"pulse", "--cancel", "ID", "--match", "one"},
  };
  int n = 0;
  for (const auto& c : broken_files()) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(n++);
    make_broken(c, id);
    const std::string before = file_text(c, id);
    for (auto args : changes) {
      for (auto& a : args) {
        if (a == "ID") a = id;
      }
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << shown(args) << r.err;
      EXPECT_TRUE(contains(r.err, platform::path_to_utf8(pulse_file(id))))
          << shown(args) << r.err;
      EXPECT_TRUE(contains(r.err, c.problem)) << shown(args) << r.err;
      EXPECT_EQ(file_text(c, id), before) << shown(args);
      EXPECT_FALSE(exists(home_ / "pulses" / (id + ".json.tmp")));
    }
  }
  // Once repaired, the file takes the new alarm beside the three.
  std::string fixed = three_with_trailing_comma();
  fixed.erase(fixed.rfind(','), 1);
  write_text(pulse_file("c0"), fixed);
  auto r = run({"pulse", "c0", "--in", "60", "four"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json file = Json::parse(read_text(pulse_file("c0")));
  ASSERT_EQ(file.size(), 4u) << file;
  EXPECT_EQ(file[0]["message"], "one");
  EXPECT_EQ(file[3]["message"], "four");
}

// Traces on: the tests count the listener's attempts to fire.
class ListenerAlarmFailures : public BlackBoxTest {
 protected:
  ListenerAlarmFailures() : BlackBoxTest(Trace::on) {}
};

// The listener neither fires from nor writes back a file it cannot parse;
// once the file is repaired, its overdue alarm fires.
TEST_F(ListenerAlarmFailures, LeavesABrokenFileAsItIs) {
  const std::string id = "l";
  fs::create_directories(home_ / "pulses");
  std::string text = alarm_json({{1000, "overdue"}, {4000000000, "later"}});
  std::string broken = text;
  broken.insert(broken.rfind('}') + 1, ",");
  write_text(pulse_file(id), broken);
  auto p = start_listener(id);
  ASSERT_TRUE(p->wait_for_stderr("not valid JSON", kLimit)) << p->err();
  const std::string later = "sent after the start-up scan";
  EXPECT_EQ(run({"send", id, "--from", "me", later}).status, 0);
  EXPECT_TRUE(p->wait_for_stdout(later, kLimit)) << p->err();
  EXPECT_EQ(read_text(pulse_file(id)), broken);
  EXPECT_FALSE(contains(p->out(), "overdue"));

  write_text(pulse_file(id), text);
  EXPECT_TRUE(p->wait_for_stdout(">overdue</EVENT>", kLimit)) << p->err();
  EXPECT_TRUE(wait_until(
      [&] {
        return read_text(pulse_file(id)) == alarm_json({{4000000000, "later"}});
      },
      kLimit))
      << read_text(pulse_file(id));
}

// A fired alarm that the spool cannot take stays pending: it is said once,
// tried again, and fires once the spool works, with no change to the file.
TEST_F(ListenerAlarmFailures, AlarmThatCouldNotBeStoredFiresWhenSpoolWorks) {
  const std::string id = "s";
  // A directory where the spool belongs: no message can be stored.
  fs::create_directories(perch(id) / "spool.db" / "inside");
  fs::create_directories(home_ / "pulses");
  const std::string text = alarm_json({{1000, "overdue"}});
  write_text(pulse_file(id), text);
  auto p = start_listener(id);
  const std::string failed = "[FIRE-ERROR] spool write failed for s: ";
  ASSERT_TRUE(p->wait_for_stderr(failed, kLimit)) << p->err();
  // Each try is traced; let it try a few times (backing off from 1 s).
  const std::string tried = "[FIRE] epoch=1000 ";
  EXPECT_TRUE(
      wait_until([&] { return count_of(p->err(), tried) >= 3; }, kLimit))
      << p->err();
  EXPECT_EQ(count_of(p->err(), failed), 1u) << p->err();
  EXPECT_EQ(read_text(pulse_file(id)), text);
  EXPECT_FALSE(contains(p->out(), "overdue"));

  fs::remove_all(perch(id) / "spool.db");
  EXPECT_TRUE(p->wait_for_stdout(">overdue</EVENT>", 60s)) << p->err();
  EXPECT_TRUE(
      wait_until([&] { return read_text(pulse_file(id)) == "[]"; }, kLimit));
  EXPECT_EQ(count_of(p->err(), failed), 1u) << p->err();
  EXPECT_EQ(count_of(p->out(), ">overdue</EVENT>"), 1u) << p->out();
}

// When the file cannot be written back after a firing, the alarm fires
// again at the next reload; the listener says so once.
TEST_F(ListenerAlarmFailures, FailedWriteBackIsSaidOnce) {
  const std::string id = "w";
  fs::create_directories(home_ / "pulses" / (id + ".json.tmp") / "inside");
  write_text(pulse_file(id), alarm_json({{1000, "first"}}));
  auto p = start_listener(id);
  ASSERT_TRUE(p->wait_for_stdout(">first</EVENT>", kLimit)) << p->err();
  const std::string said = "Failed to write back alarm file";
  ASSERT_TRUE(p->wait_for_stderr(said, kLimit)) << p->err();
  EXPECT_TRUE(contains(p->err(), "may fire again")) << p->err();
  EXPECT_TRUE(contains(read_text(pulse_file(id)), "first"));

  // Written in place (a rename needs the blocked temporary): the reload
  // fires both, and the write-back fails again without a second word.
  write_text(pulse_file(id), alarm_json({{1000, "first"}, {1001, "second"}}));
  ASSERT_TRUE(p->wait_for_stdout(">second</EVENT>", kLimit)) << p->err();
  EXPECT_EQ(count_of(p->out(), ">first</EVENT>"), 2u) << p->out();
  EXPECT_EQ(count_of(p->err(), said), 1u) << p->err();

  // Unblocked: the next firing writes the file back.
  fs::remove_all(home_ / "pulses" / (id + ".json.tmp"));
  write_text(pulse_file(id), alarm_json({{1002, "third"}}));
  ASSERT_TRUE(p->wait_for_stdout(">third</EVENT>", kLimit)) << p->err();
  EXPECT_TRUE(
      wait_until([&] { return read_text(pulse_file(id)) == "[]"; }, kLimit))
      << read_text(pulse_file(id));
  EXPECT_EQ(count_of(p->err(), said), 1u) << p->err();
}

}  // namespace
}  // namespace zelk::test
