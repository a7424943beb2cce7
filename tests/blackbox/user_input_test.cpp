// Black-box tests of what the real zelk executable makes of odd user input:
// alarm times and texts it must refuse, message texts that are not UTF-8 or
// not one argument, a recipient named twice, control characters in echoed
// ids and texts, NO_COLOR, and a listener id too long for its companion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "test_support.h"
#include "zelk/new_alarm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

// Joins arguments for a trace line. The brackets make an empty argument or a trailing space
// visible, so {"--in", "", "m"} gives "[--in] [] [m] ". Some cases hold raw escape bytes, so each
// argument goes through printable first.
std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + printable(a) + "] ";
  return out;
}

// The helpers reach what a plain run() does not: the alarms as they lie on disk, and a send that
// takes its text from standard input. Tests use alarms() after a pulse run has ended, and index
// the result only once its size is checked.
class UserInput : public BlackBoxTest {
 protected:
  // The pending alarms of an id, read without the listener.
  std::vector<PulseEntry> alarms(const std::string& id) const {
    // Reads the pulse file in the test process, so what is checked is the stored second itself and
    // not the way a command prints it.
    return load_pulses_readonly(pulse_file(id)).entries;
  }
  // Runs with standard input read from a file holding `input`.
  RunResult run_with_stdin(const std::vector<std::string>& args,
                           const std::string& input) {
    // The name is fixed, so a later call in the same test uses the same file again. That works
    // because the calls run one after the other.
    const fs::path in = dir_.path() / "stdin.txt";
    write_text(in, input);
    // Starts from the options of env() and changes only standard input, so these runs keep the
    // fixture's environment settings.
    platform::SpawnOptions o = env();
    o.stdin_file = in;
    return run_zelk(dir_.path(), args, o);
  }
};

// ---- zelk pulse: times and texts ------------------------------------------

TEST_F(UserInput, PulseRefusesTimesAndTextsItCannotKeep) {
  // Read once for the whole table. The old_at case is 120 s old here and a little older when its
  // turn comes, so its expected text stops after "2m " and leaves the seconds open. It holds as
  // long as less than 60 s pass before that case runs.
  const std::int64_t now = now_secs();
  const std::string old_at = std::to_string(now - 120);
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the whole "zelk: ..." line
  };
  // The two kinds of excess differ: 99999999999999999999 does not fit a signed 64-bit integer,
  // while 9223372036854775807 is the largest value that does, so it is read and fails only as a
  // due time. 30m1h and 1h1h show that units must go from large to small and appear once. 2027 is
  // no leap year, so its 29 February is refused. Times in the past are echoed in local time, hence
  // the calls of local_rfc3339.
  const Case cases[] = {
      {{"--in", "99999999999999999999", "m"},
       "invalid --in value \"99999999999999999999\": the number is too large"},
      {{"--at", "-99999999999999999999", "m"},
       "invalid --at value \"-99999999999999999999\": the number is too large"},
      {{"--in", "9223372036854775807", "m"},
       "invalid --in value \"9223372036854775807\": the due time is too far ahead"},
      {{"--in", "", "m"}, "--in needs a duration: whole seconds (90) or "},
      {{"--at", "", "m"}, "--at needs a time: Unix seconds ("},
      {{"--in", "abc", "m"},
       "invalid --in value \"abc\": expected whole seconds (90) or a number "
       "with units d, h, m, s (90s, 10m, 1h30m, 2d)"},
      {{"--in", "+-5", "m"}, "invalid --in value \"+-5\": expected "},
      {{"--in", "5x", "m"}, "invalid --in value \"5x\": expected "},
      {{"--in", "30m1h", "m"}, "invalid --in value \"30m1h\": expected "},
      {{"--in", "1h1h", "m"}, "invalid --in value \"1h1h\": expected "},
      {{"--in", "h", "m"}, "invalid --in value \"h\": expected "},
      {{"--in", "10m ", "m"}, "invalid --in value \"10m \": expected "},
      {{"--at", "1.5", "m"},
       "invalid --at value \"1.5\": expected Unix seconds (1798761600 or "
       "@1798761600), an ISO 8601 date and time (2027-01-01T10:00, local "
       "unless it ends in Z or an offset such as +01:00) or HH:MM (the next "
       "time the clock shows it)"},
      {{"--at", "tomorrow", "m"}, "invalid --at value \"tomorrow\": expected "},
      {{"--at", "24:00", "m"}, "invalid --at value \"24:00\": expected "},
      {{"--at", "9:3", "m"}, "invalid --at value \"9:3\": expected "},
      {{"--at", "2027-02-29T10:00", "m"},
       "invalid --at value \"2027-02-29T10:00\": not a valid date and time; "
       "expected "},
      {{"--at", "2027-01-01", "m"},
       "invalid --at value \"2027-01-01\": not a valid date and time"},
      {{"--at", "2027-01-01T10:00+25:00", "m"},
       "invalid --at value \"2027-01-01T10:00+25:00\": not a valid date"},
      {{"--at", "2027-01-01T10:00Zulu", "m"},
       "invalid --at value \"2027-01-01T10:00Zulu\": not a valid date"},
      {{"--at", "2020-01-01T10:00Z", "m"},
       "refusing an alarm in the past: --at 2020-01-01T10:00Z ("},
      {{"--in", "-5", "m"},
       "refusing an alarm in the past: --in -5 is 5s before now"},
      {{"--in=-3600", "m"},
       "refusing an alarm in the past: --in -3600 is 1h 0m before now"},
      {{"--at", "1000", "m"},
       "refusing an alarm in the past: --at 1000 (" + local_rfc3339(1000) +
           ") is "},
      {{"--at", old_at, "m"},
       "refusing an alarm in the past: --at " + old_at + " (" +
           local_rfc3339(now - 120) + ") is 2m "},
      {{"--in", "5", ""}, "the alarm text must not be empty"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pulse", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(shown(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    // A prefix test: rfind from position 0 can match only at the start. Entries may therefore stop
    // before a part that depends on the clock or repeats the long list of accepted forms.
    EXPECT_EQ(r.err.rfind("zelk: " + c.says, 0), 0u) << printable(r.err);
    // Exactly one newline means the refusal is a single line, with no usage text after it.
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << printable(r.err);
    // The cases share the id p, so an alarm stored by one would fail this check in the later ones
    // too. Look at the first failing case.
    EXPECT_FALSE(exists(pulse_file("p"))) << "an alarm was stored";
  }
}

// Durations with units, ISO 8601 times with a zone or in local time, and
// clock times, each stored at the second it names.
TEST_F(UserInput, PulseTakesTimesAsPeopleWriteThem) {
  const std::int64_t kNewYear = 1798797600;  // 2027-01-01T10:00:00Z
  // Local time is UTC plus the offset, so the epoch of 10:00 local is that of 10:00Z minus the
  // offset: at +3600 it is 1798794000. The offset is taken at New Year, not at the time of the
  // run, because summer time could make the two differ.
  const std::int64_t local_new_year =
      kNewYear - platform::local_time(kNewYear).utc_offset_seconds;
  const std::int64_t now = now_secs();
  // Two hours ahead, so the clock time still lies in the future when its run comes at the end of
  // the test. It may fall on the next day, which the checks allow.
  const auto soon = platform::local_time(now + 7200);
  char clock[8];
  // Both fields need two digits, as a form like 9:3 is refused.
  std::snprintf(clock, sizeof clock, "%02d:%02d", soon.hour, soon.minute);
  struct Case {
    std::string option, value;
    std::int64_t epoch;  // absolute, or relative to now for --in
  };
  // Worked values: 1d2h3m4s is 86400 + 7200 + 180 + 4 = 93784, and 2H shows that units may be
  // capitals. 11:00+01:00 and 05:00-05 both name 10:00Z, so they share kNewYear. Only the last
  // entry depends on the machine's time zone.
  const Case cases[] = {
      {"--in", "90", 90},
      {"--in", "90s", 90},
      {"--in", "10m", 600},
      {"--in", "1h30m", 5400},
      {"--in", "2d", 172800},
      {"--in", "1d2h3m4s", 93784},
      {"--in", "2H", 7200},
      {"--at", std::to_string(kNewYear), kNewYear},
      {"--at", "@" + std::to_string(kNewYear), kNewYear},
      {"--at", "2027-01-01T10:00Z", kNewYear},
      {"--at", "2027-01-01T10:00:30Z", kNewYear + 30},
      {"--at", "2027-01-01 10:00Z", kNewYear},
      {"--at", "2027-01-01T11:00+01:00", kNewYear},
      {"--at", "2027-01-01T11:00+0100", kNewYear},
      {"--at", "2027-01-01T05:00-05", kNewYear},
      {"--at", "2027-01-01T10:00", local_new_year},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case keeps its pulse file apart, so exactly one stored alarm is expected
    // every time.
    const std::string id = "t" + std::to_string(n++);
    SCOPED_TRACE(c.option + " " + c.value);
    // The child reads its own clock somewhere between before and after, so an --in alarm can only
    // be bounded. With before 1000, after 1002 and --in 90, the stored second must lie in 1090 to
    // 1092. An --at value does not depend on the clock and is compared exactly.
    const std::int64_t before = now_secs();
    auto r = run({"pulse", id, c.option, c.value, "due"});
    const std::int64_t after = now_secs();
    ASSERT_EQ(r.status, 0) << r.err;
    auto stored = alarms(id);
    // An ASSERT, as stored[0] must exist below. Its failure ends the whole test, so the remaining
    // cases do not run.
    ASSERT_EQ(stored.size(), 1u);
    if (c.option == "--in") {
      EXPECT_GE(stored[0].epoch, before + c.epoch);
      EXPECT_LE(stored[0].epoch, after + c.epoch);
    } else {
      EXPECT_EQ(stored[0].epoch, c.epoch);
    }
  }
  // A clock time is the next time the clock shows it: within a day.
  auto r = run({"pulse", "clock", "--at", clock, "due"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = alarms("clock");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored[0].epoch, now);
  // The hour on top of the day leaves room for the day on which the clocks go back, which lasts 25
  // hours.
  EXPECT_LE(stored[0].epoch, now + 86400 + 3600);
  const auto shown_at = platform::local_time(stored[0].epoch);
  EXPECT_EQ(shown_at.hour, soon.hour);
  EXPECT_EQ(shown_at.minute, soon.minute);
  // HH:MM carries no seconds, so the alarm belongs at the start of that minute.
  EXPECT_EQ(shown_at.second, 0);
}

TEST_F(UserInput, PulseOfNowOrTheLastMinuteIsDueAtOnceAndTheFutureAsBefore) {
  struct Case {
    std::string option;
    std::int64_t value;  // --in seconds, or --at relative to now
    std::int64_t from, to;  // the stored epoch relative to now, inclusive
  };
  // The window for --at -30 ends 25 s before now, so the alarm must keep the past second it was
  // given and not be moved up to the present. For --in the child adds the value to its own,
  // slightly later clock, which is what the few seconds above the value allow for.
  const Case cases[] = {
      {"--in", 0, -1, 5},
      {"--at", -30, -31, -25},
      {"--at", 0, -1, 5},
      {"--in", 3600, 3599, 3605},
      {"--at", 86400, 86399, 86405},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "q" + std::to_string(n++);
    const std::int64_t now = now_secs();
    const std::string value =
        std::to_string(c.option == "--in" ? c.value : now + c.value);
    SCOPED_TRACE(c.option + " " + value);
    auto r = run({"pulse", id, c.option, value, "due"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "zelk: alarm for " + id + " scheduled at "))
        << r.err;
    auto stored = alarms(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].message, "due");
    EXPECT_GE(stored[0].epoch, now + c.from);
    EXPECT_LE(stored[0].epoch, now + c.to);
  }
  // A leading plus sign, as a number's text may carry.
  const std::int64_t now = now_secs();
  // One leading sign is accepted here, whereas "+-5" is refused in the table of bad times.
  auto r = run({"pulse", "plus", "--in", "+60", "due"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto stored = alarms("plus");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GE(stored[0].epoch, now + 59);
  EXPECT_LE(stored[0].epoch, now + 65);
}

// ---- zelk send: the text, its form and its recipients ---------------------

TEST_F(UserInput, SendRefusesATextThatIsNotUtf8BeforeAnythingIsStored) {
  struct Case {
    std::string name;
    std::string text;
    bool from_stdin;
    std::string says;
  };
  // The offset is that of the first byte of the bad sequence, counted from 0: in "ok\xe2\x82" the
  // third byte of the character is missing, and the report points to 0xe2 at 2, not to the end.
  // The literal "a\xff" "b" is split because b is a hex digit and would otherwise become part of
  // the escape.
  std::vector<Case> cases = {
      {"stdin, a lone 0xFF",
       "a\xff"
       "b",
       true, "offset 1: 0xff"},
      {"stdin, a cut sequence at the end", "ok\xe2\x82", true,
       "offset 2: 0xe2"},
      {"stdin, a surrogate", "\xed\xa0\x80", true, "offset 0: 0xed"},
      {"stdin, an overlong form", "x\xc0\xaf", true, "offset 1: 0xc0"},
  };
  // Windows hands arguments over as UTF-16, so they are always UTF-8 here.
  if (!kWindows)
    cases.push_back({"argument",
                     "a\xff"
                     "b",
                     false, "offset 1: 0xff"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A text of "-" makes send read the message from standard input, which is how these bytes
    // arrive without passing through an argument.
    auto r =
        c.from_stdin
            ? run_with_stdin({"send", "--from", "alice", "bob", "-"}, c.text)
            : run({"send", "--from", "alice", "bob", c.text});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err,
              "zelk: message text is not valid UTF-8 (first bad byte at " +
                  c.says + "); nothing was sent\n");
    // Not even bob's perch may exist, so the text has to be checked before any storage is
    // prepared. The cases share bob, which is why the valid send comes after the loop.
    EXPECT_FALSE(exists(perch("bob"))) << "something was stored for bob";
  }
  // The same path takes valid text.
  auto ok =
      run_with_stdin({"send", "--from", "alice", "bob", "-"}, "caf\xc3\xa9\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(contains(ok.err, "queued in bob's spool")) << ok.err;
}

TEST_F(UserInput, SendWithAMessageOfSeveralWordsSaysToQuoteIt) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The same advice must come with and without --from. With one positional argument there is no
  // text to quote, so that case gets a different message.
  const Case cases[] = {
      {{"send", "--from", "bob", "alice", "plain", "hello"},
       "zelk: send needs the message text as one argument (quote it)\n"},
      {{"send", "alice", "a", "b", "c"},
       "zelk: send needs the message text as one argument (quote it)\n"},
      {{"send", "alice"}, "zelk: send needs a recipient and a message text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.says);
    EXPECT_FALSE(exists(perch("alice")));
  }
}

TEST_F(UserInput, SendToARecipientNamedTwiceSendsOnce) {
  auto bob = start_listener("bob");
  // Bob is named three times, so there are two surplus mentions but only one warning line. Carol
  // stands between them and has no listener: the repeats need not be adjacent, and she still gets
  // her copy, queued.
  auto r = run({"send", "--from", "alice", "--to", "bob", "--to", "carol",
                "--to", "bob", "--to", "bob", "twice?"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      count_of(
          r.err,
          "zelk: recipient bob given more than once; it gets the message once\n"),
      1u)
      << r.err;
  EXPECT_EQ(count_of(r.err, "delivered to bob directly"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "queued in carol's spool"), 1u) << r.err;
  // Messages from one sender arrive in order: once "after" is out, any
  // second copy would be too.
  ASSERT_EQ(run({"send", "--from", "alice", "bob", "after"}).status, 0);
  const std::string event = "<EVENT type=\"msg\" from=\"alice\">";
  ASSERT_TRUE(bob->wait_for_stdout(event + "after</EVENT>\n", kLimit))
      << bob->out();
  EXPECT_EQ(count_of(bob->out(), event + "twice?</EVENT>\n"), 1u) << bob->out();
  // The listener is stopped only after its output was counted, and the wait confirms that it ended
  // with status 0.
  EXPECT_EQ(run({"stop", "bob"}).status, 0);
  EXPECT_EQ(bob->wait(kLimit), 0);
}

// ---- Echoed input ---------------------------------------------------------

TEST_F(UserInput, EchoedIdsAndTextsShowControlCharactersEscaped) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // A doubled backslash in the expected text is one backslash on output: the single byte 0x1b must
  // come out as the four characters \x1b, and a line feed as \n. The cases cover recipient,
  // sender, listener id, alarm index, duration and command name.
  const Case cases[] = {
      {{"send", "--from", "alice", "a\x1b[31mb", "hi"},
       "zelk: invalid recipient id \"a\\x1b[31mb\": listener id must not contain a "
       "control character\n"},
      {{"send", "--from", "a\nb", "bob", "hi"},
       "zelk: invalid sender id \"a\\nb\": listener id must not contain a control "
       "character\n"},
      {{"pulses", "x\x07y"},
       "zelk: invalid listener id \"x\\x07y\": listener id must not contain a control "
       "character\n"},
      {{"pulse", "--cancel", "p", "1\x1b[2J"},
       "zelk: invalid alarm index \"1\\x1b[2J\": an index is a whole number from 1, as "
       "zelk pulses shows it\n"},
      {{"pulse", "p", "--in", "5\r\n", "m"},
       "zelk: invalid --in value \"5\\r\\n\": expected whole seconds (90) or a "
       "number with units d, h, m, s (90s, 10m, 1h30m, 2d)\n"},
      {{"sen\x1b]0;t\x07"},
       "zelk: unknown command 'sen\\x1b]0;t\\x07' (commands: poll, send, pulse, pulses, "
       "inbox, history, agents, status, stop, help)\nRun with --help for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    // The whole text is compared, so a raw control byte anywhere in it fails the test. The failure
    // note prints it through printable to keep such bytes off the terminal.
    EXPECT_EQ(r.err, c.says) << printable(r.err);
  }
}

// ---- NO_COLOR ---------------------------------------------------------------

TEST_F(UserInput, NoColorSetAndNotEmptyDropsTheColourCodes) {
  struct Case {
    // Three states: nullopt leaves the variable unset, an empty string sets it to nothing, and
    // other values have text. The first two must behave alike.
    std::optional<std::string> no_color;
    bool plain;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"1", true},
      {"0", true},  // any value but the empty one
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "nc" + std::to_string(n++);
    SCOPED_TRACE(c.no_color ? "NO_COLOR=\"" + *c.no_color + "\""
                            : "NO_COLOR unset");
    platform::SpawnOptions o = env();
    if (c.no_color) {
      // Takes the name off the list of variables to unset, so that it does not stand in both lists
      // when it is set.
      std::erase(o.unset_env, "NO_COLOR");
      o.set_env.emplace_back("NO_COLOR", *c.no_color);
    }
    ZelkProcess listener(dir_.path(), {"poll", id, "--poll-ms", "100"}, o);
    // The second poll counts as a duplicate only while the first is up, so the first must be idle
    // before the other starts.
    ASSERT_TRUE(wait_idle(id)) << listener.err();
    // A second listener for the id is refused with a warning line.
    auto dup = run_zelk(dir_.path(), {"poll", id}, o);
    EXPECT_EQ(dup.status, 1);
    EXPECT_EQ(run({"stop", id}).status, 0);
    // TERMINATED is written at the end, so the listener must have exited before its whole error
    // output is compared.
    EXPECT_EQ(listener.wait(kLimit), 0);
    const std::string warning = "DUPLICATE:" + id +
                                " already has an active listener (pid " +
                                std::to_string(listener.pid()) + ")";
    const std::string ready = "READY:" + id + " (drav v" ZELK_VERSION ")";
    if (c.plain) {
      // Without colour the signs themselves stay; only the codes around them go. The duplicate's
      // warning and both status lines of the listener are compared in full, so a single leftover
      // code would fail.
      EXPECT_EQ(dup.err, "\u26a0 " + warning + "\n");
      EXPECT_EQ(listener.err(), kCheckMark + " " + ready + "\n" + kCrossMark +
                                    " TERMINATED:" + id + "\n");
    } else {
      EXPECT_EQ(dup.err, warning_line(warning));
      EXPECT_EQ(listener.err(),
                status_line(kCheckMark, ready) +
                    status_line(kCrossMark, "TERMINATED:" + id));
    }
  }
}

// ---- A companion id over the length limit ---------------------------------

TEST_F(UserInput,
       AnnouncementsToACompanionIdOverTheLimitAreRefusedOnceWithAReason) {
  // 122 bytes: the id is valid, "<id>-psyche" (129 bytes) is not.
  const std::string id(122, 'l');
  auto listener = start_listener(id);
  // The directory is made after the listener has started, so the listener has to notice
  // announcement files in a place that was not there at first.
  const fs::path claude = dir_.path() / ".claude";
  fs::create_directories(claude);
  const std::string warning = warning_line(
      "sign-off and commune announcements of " + id +
      " cannot be delivered: the companion id " + id +
      "-psyche is invalid (listener id must not be longer than 128 bytes)");
  write_text(claude / (id + "-commune.md"), "");
  // Waiting here ties the warning to the commune file. The sign-off written next has the same
  // invalid companion, and the count after the exit shows that it adds no second warning.
  ASSERT_TRUE(listener->wait_for_stderr(warning, kLimit)) << listener->err();
  // The sign-off is announced too, and ends the listener.
  write_text(claude / (id + "-signoff.md"), "");
  EXPECT_EQ(listener->wait(kLimit), 0) << listener->err();
  EXPECT_EQ(count_of(listener->err(), warning), 1u) << listener->err();
  // Although nobody can be told of it, the sign-off still ends the listener, with its own reason
  // in the last line.
  EXPECT_TRUE(
      contains(listener->err(),
               status_line(kCrossMark, "STOP:" + id + " (signoff dropped)")))
      << listener->err();
}

}  // namespace
}  // namespace zelk::test
