// Black-box tests of the zelk executable: each starts the real program as a
// child process with a private home and checks its output bytes, exit status
// and files.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/nestory.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/timefmt.h"
#include "common/types.h"
#include "test_support.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;  // generous: wine starts processes slowly

// The record is read from info.json directly and not through a command, so it can be checked while
// the listener runs and after it has ended. An unreadable record gives an empty optional, which is
// why tests assert it before they look inside.
class ZelkCli : public BlackBoxTest {
 protected:
  std::optional<InfoJson> record(const std::string& id) const {
    return parse_info_json(read_text(perch(id) / "info.json"));
  }
};

TEST_F(ZelkCli, StartsReadyRecordsSessionAndStopsOnRequest) {
  auto p = start_listener("t1");
  // Compared without a wait, so this relies on start_listener returning only after the READY line
  // is out. Equality also rules out any other line before it.
  EXPECT_EQ(p->err(),
            status_line(kCheckMark, "READY:t1 (drav v" ZELK_VERSION ")"));
  auto rec = record("t1");
  ASSERT_TRUE(rec) << read_text(perch("t1") / "info.json");
  EXPECT_EQ(rec->zelk_id, "t1");
  EXPECT_EQ(rec->mode, "listen");
  EXPECT_EQ(rec->pid, PidValue(p->pid()));
  EXPECT_EQ(rec->state, PerchState::Listener);
  // The working directory is recorded for a live listener only; the next two tests show the other
  // cases.
  EXPECT_FALSE(rec->cwd);
  EXPECT_EQ(read_text(perch("t1") / "status"),
            "STATUS:t1 pid=" + std::to_string(p->pid()) + " mode=listen");
  EXPECT_TRUE(lookup_agent_address("t1", nestory()));

  // An empty .stop file in the perch is the whole request. The listener must take it away again:
  // if it stayed, it would still be there for the id's next listener.
  write_text(perch("t1") / ".stop", "");
  EXPECT_EQ(p->wait(kLimit), 0);
  EXPECT_EQ(p->err(),
            status_line(kCheckMark, "READY:t1 (drav v" ZELK_VERSION ")") +
                status_line(kCrossMark, "TERMINATED:t1"));
  EXPECT_EQ(p->out(), "");
  // A clean end removes the request, the ready mark and the registry row. The row matters to
  // senders, which would otherwise find an address nobody serves.
  EXPECT_FALSE(exists(perch("t1") / ".stop"));
  EXPECT_FALSE(exists(perch("t1") / "ready"));
  EXPECT_FALSE(lookup_agent_address("t1", nestory()));
}

TEST_F(ZelkCli, LiveListenerRecordsStateAndWorkingDirectory) {
  auto p = start_listener("t1live", {"--live", "--session-id", "S-1"});
  auto rec = record("t1live");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, PerchState::Live);
  EXPECT_EQ(rec->session_id, "S-1");
  ASSERT_TRUE(rec->cwd);
  // canonical resolves symbolic links, since the temporary directory may be reached through one
  // and the recorded path is the resolved one.
  EXPECT_EQ(*rec->cwd, path_text(fs::canonical(dir_.path())));
}

TEST_F(ZelkCli, PsycheWinsOverLive) {
  auto p = start_listener("t1both", {"--live", "--psyche"});
  auto rec = record("t1both");
  ASSERT_TRUE(rec) << p->err();
  // With both flags the state is Psyche, and the directory that --live would have recorded is
  // absent too.
  EXPECT_EQ(rec->state, PerchState::Psyche);
  EXPECT_FALSE(rec->cwd);
}

TEST_F(ZelkCli, OverdueAlarmFiresAtStartUp) {
  // Five seconds ago is recent enough for pulse to accept. An absolute time is used so that the
  // event's target-time can be predicted to the second.
  std::int64_t due = now_secs() - 5;
  auto r = run({"pulse", "t2", "--at", std::to_string(due), "wake <up>"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = start_listener("t2");
  // Stops at current-time, whose value depends on when the alarm fires. The output is therefore
  // checked by its start here and by its end in the wait below.
  std::string expected = "<EVENT type=\"alarm\" target-time=\"" +
                         local_rfc3339(due) + "\" current-time=\"";
  ASSERT_TRUE(p->wait_for_stdout("&lt;up&gt;</EVENT>\n", kLimit)) << p->out();
  EXPECT_EQ(p->out().rfind(expected, 0), 0u) << p->out();
  // A fired alarm is taken out of the file, so it cannot fire again; the file stays, holding an
  // empty list.
  EXPECT_EQ(read_text(pulse_file("t2")), "[]");
}

TEST_F(ZelkCli, AlarmScheduledDuringTheWaitFires) {
  auto p = start_listener("t3", {}, "500");
  // The alarm is stored by another process after the listener has started, so the listener must
  // pick up the change while it waits.
  auto r = run({"pulse", "t3", "--in", "2", "mid-wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(p->wait_for_stdout(">mid-wait</EVENT>\n", kLimit)) << p->err();
  EXPECT_EQ(read_text(pulse_file("t3")), "[]");
}

TEST_F(ZelkCli, MessageDeliveredWhenIdleAndSpooledWhenBusy) {
  auto p = start_listener("t4");
  // An event is one line of output, so the line feed in the text comes out as <br>.
  auto r = run({"send", "t4", "--from", "peer", "hello\nworld"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "delivered to t4 directly")) << r.err;
  ASSERT_TRUE(p->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"peer\">hello<br>world</EVENT>\n", kLimit));

  // Busy: the listener takes the frame and keeps it in its spool, and the
  // sender says so rather than "delivered".
  fs::remove(perch("t4") / ".has-messages");
  // Without .idle-ready the listener counts as busy. The older .has-messages is removed first, so
  // that finding it below proves the second message created it.
  fs::remove(perch("t4") / ".idle-ready");
  r = run({"send", "t4", "--from", "peer", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "zelk: t4's listener has it; t4 is busy, so it waits in t4's "
            "spool\n");
  EXPECT_TRUE(exists(perch("t4") / ".has-messages"));
  EXPECT_FALSE(contains(p->out(), "second"));
  r = run({"inbox", "t4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "second")) << r.out;

  // Putting the mark back is all it takes: the waiting message comes out with no further send.
  write_text(perch("t4") / ".idle-ready", "");
  ASSERT_TRUE(p->wait_for_stdout(
      "<EVENT type=\"msg\" from=\"peer\">second</EVENT>\n", kLimit));
}

TEST_F(ZelkCli, QueuedMessagesAreDeliveredAtStartUpWithDrainLine) {
  // The senders are given as b, a and none to tell two orders apart: events come out in the order
  // sent, while the DRAIN line lists the names sorted and leaves out the empty one, yet still
  // counts 3 messages.
  for (auto [from, body] : std::vector<std::pair<std::string, std::string>>{
           {"b", "one"}, {"a", "two"}, {"", "three"}}) {
    std::vector<std::string> args{"send", "t5", body};
    if (!from.empty()) args = {"send", "t5", "--from", from, body};
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "queued in t5's spool")) << r.err;
  }
  auto p = start_listener("t5");
  ASSERT_TRUE(p->wait_for_stdout("three</EVENT>\n", kLimit));
  EXPECT_EQ(p->out(),
            "<EVENT type=\"msg\" from=\"b\">one</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">two</EVENT>\n"
            "<EVENT type=\"msg\" from=\"\">three</EVENT>\n");
  EXPECT_TRUE(contains(
      p->err(),
      status_line(kCheckMark, "DRAIN:3 queued messages (senders: a, b)")));
}

TEST_F(ZelkCli, SecondListenerForALiveIdIsADuplicate) {
  auto first = start_listener("t6");
  // run() returns because the second listener gives up by itself; the pid it names must be that of
  // the first.
  auto r = run({"poll", "t6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, warning_line("DUPLICATE:t6 already has an active listener "
                                "(pid " +
                                std::to_string(first->pid()) + ")"));
  EXPECT_EQ(r.out, "");
}

TEST_F(ZelkCli, RemovingReadyEndsTheListener) {
  auto p = start_listener("t7");
  // Removing the ready mark ends a listener just as a stop request does, with status 0. Its record
  // stays behind.
  fs::remove(perch("t7") / "ready");
  EXPECT_EQ(p->wait(kLimit), 0);
  EXPECT_TRUE(contains(p->err(), status_line(kCrossMark, "TERMINATED:t7")));
  EXPECT_TRUE(exists(perch("t7") / "info.json"));
}

TEST_F(ZelkCli, PulseDeadlinePrintsTriggerAndMarksRecordBusy) {
  // Uses start() because this listener ends on its own after a second; its output is read only
  // once it has exited.
  auto p = start({"poll", "t8", "--pulse-secs", "1", "--poll-ms", "100"});
  ASSERT_EQ(p->wait(kLimit), 0) << p->err();
  // regex_match must cover the entire output, so the trigger is the only line. P[SD]?T accepts PT,
  // PST and PDT.
  EXPECT_TRUE(std::regex_match(
      p->out(), std::regex("PULSE_TRIGGER \\(\\d{4}-\\d\\d-\\d\\d "
                           "\\d\\d:\\d\\d:\\d\\d P[SD]?T\\)\n")))
      << p->out();
  auto rec = record("t8");
  ASSERT_TRUE(rec);
  // The pid field holds either a number or a word. After a trigger or a delivery that ends the
  // listener it reads BUSY in place of the process id.
  EXPECT_EQ(rec->pid, PidValue(std::string("BUSY")));
  EXPECT_FALSE(exists(perch("t8") / ".idle-ready"));
  EXPECT_FALSE(lookup_agent_address("t8", nestory()));
}

TEST_F(ZelkCli, DeliverOnceEndsAfterStartUpDelivery) {
  // Sent while no listener runs, so it is queued and delivered at start-up. Unlike the queued
  // messages of t5, it brings no DRAIN line in this mode.
  ASSERT_EQ(run({"send", "t9", "--from", "x", "queued"}).status, 0);
  auto r = run({"poll", "t9", "--deliver-once"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"x\">queued</EVENT>\n");
  EXPECT_FALSE(contains(r.err, "DRAIN:"));
  auto rec = record("t9");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, PidValue(std::string("BUSY")));
}

TEST_F(ZelkCli, DeliverOnceEndsAfterFirstDeliveryInTheCycle) {
  // Nothing is queued, so the start-up delivery has nothing to hand over and must not end the
  // listener; the first message sent afterwards does.
  auto p = start_listener("t10", {"--deliver-once"});
  ASSERT_EQ(run({"send", "t10", "--from", "x", "live"}).status, 0);
  EXPECT_EQ(p->wait(kLimit), 0);
  EXPECT_EQ(p->out(), "<EVENT type=\"msg\" from=\"x\">live</EVENT>\n");
  EXPECT_FALSE(lookup_agent_address("t10", nestory()));
}

TEST_F(ZelkCli, BadArgumentsExitWithStatus2AndCreateNothing) {
  // Ids name directories below the home, so separators, "..", control characters and the empty id
  // are refused, as are a colon in a sender, a missing time and two times at once.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"poll"},
      {"poll", "a/b"},
      {"poll", ".."},
      {"poll", "x", "--poll-ms", "soon"},
      {"send", "x\ny", "hi"},
      {"send", "x", "--from", "a:b", "hi"},
      {"pulse", "x", "no-time-given"},
      {"pulse", "x", "--at", "5", "--in", "3", "both"},
      {"status", "a\\b"},
      {"stop", ""},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "] ";
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << shown << r.err;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // The home must still be missing after each case, so arguments have to be checked before
    // anything is created.
    EXPECT_FALSE(exists(home_)) << shown << "created the home";
  }
}

TEST_F(ZelkCli, AnUnknownCommandIsNamedWithTheKnownOnes) {
  // Two swapped letters are near enough to send for a suggestion, and histroy below works the same
  // way for help's topic.
  auto r = run({"sned", "bob", "hi"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err,
                       "unknown command 'sned' (commands: poll, send, "
                       "pulse, pulses, inbox, history, agents, status, "
                       "stop, help); did you mean 'send'?\n"))
      << r.err;
  // A word near no command gets no guess; help's topic gets the same.
  r = run({"help", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "unknown command 'nope' (commands: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "did you mean")) << r.err;
  r = run({"help", "histroy"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "help); did you mean 'history'?\n")) << r.err;
  r = run({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "unknown option '--bogus'")) << r.err;
  r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "A subcommand is required")) << r.err;
}

TEST_F(ZelkCli, VersionAndHelp) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, ZELK_VERSION)) << r.out;
  for (std::string cmd :
       {"poll", "send", "pulse", "agents", "status", "stop"}) {
    r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_TRUE(contains(r.out, "Usage")) << cmd << ": " << r.out;
  }
}

TEST_F(ZelkCli, SendFailsWithStatus1WhenNeitherDeliveredNorQueued) {
  // The recipient's perch is a plain file, so its spool cannot be created.
  fs::create_directories(nestory());
  write_text(perch("t11"), "not a directory");
  auto r = run({"send", "t11", "hello"});
  // Status 1, not 2: the arguments were fine and the operation failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "neither delivered nor queued")) << r.err;
}

TEST_F(ZelkCli, StatusAndAgentsDescribeARunningListener) {
  auto p = start_listener("t12");
  auto r = run({"agents"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The port is chosen at run time, so the expected text ends at the colon.
  EXPECT_TRUE(contains(r.out, "t12\t127.0.0.1:")) << r.out;
  EXPECT_TRUE(contains(r.out, "alive")) << r.out;
  r = run({"status", "t12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\n  zelk_id: t12\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ready")) << r.out;
  r = run({"stop", "t12"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p->wait(kLimit), 0);
}

}  // namespace
}  // namespace zelk::test
