// Black-box tests of how the listings (agents, pulses, inbox, history) print:
// tab-separated rows in full without a header into a pipe, and on a terminal
// a header, aligned columns and lines cut to the terminal's width.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelk/listing.h"

namespace zelk::test {
namespace {

// The text is 87 characters, so it overflows an 80-column line even without the columns before it.
// It is both an alarm and an inbox message in the fixture, which lets one string show full output
// into a pipe, cutting at 80 columns and full output again at 200.
const std::string kLong =
    "a message long enough that no terminal of eighty columns shows it whole, "
    "not even close";

// A terminal turns each "\n" into "\r\n", so one trailing '\r' is dropped and the same checks
// serve pipe and terminal output. A final newline adds no empty line, and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class Listings : public BlackBoxTest {
 protected:
  // The due times differ from the order of creation: bob's 5m comes before alice's 10m and 1h. A
  // listing in creation order would therefore fail the row checks.
  void SetUp() override {
    ASSERT_EQ(run({"pulse", "alice", "--in", "10m", kLong}).status, 0);
    ASSERT_EQ(run({"pulse", "bob", "--in", "5m", "soon"}).status, 0);
    ASSERT_EQ(run({"pulse", "alice", "--in", "1h", "later"}).status, 0);
    ASSERT_EQ(run({"send", "--from", "carol", "alice", kLong}).status, 0);
  }

#ifndef _WIN32
  // What zelk printed on a pseudo-terminal of the given width.
  std::string on_terminal(const std::vector<std::string>& args,
                          unsigned short columns) {
    int master = -1, slave = -1;
    char name[256];
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    if (::openpty(&master, &slave, name, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return "";
    }
    platform::SpawnOptions options = env();
    // The child opens the terminal by its path as standard output, while this process keeps its
    // own descriptor of that end open until the reading is done.
    options.stdout_file = name;
    std::string err;
    auto child = platform::spawn(zelk_exe(), args, options, &err);
    std::string out;
    if (!child) {
      ADD_FAILURE() << err;
    } else {
      // Nothing is read until the child has exited, so its whole output has to fit in the
      // terminal's buffer; otherwise the child would block until the 30 seconds run out.
      EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 0);
      (void)::fcntl(master, F_SETFL, O_NONBLOCK);
      char buf[4096];
      // With the slave end still open here there is no end of file. Non-blocking mode makes read
      // fail once the buffer is drained, which ends the loop instead of hanging it.
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(slave);
    ::close(master);
    return out;
  }
#endif
};

TEST_F(Listings, IntoAPipeRowsAreTabSeparatedInFullWithoutAHeader) {
  auto r = run({"pulses", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("bob\t1\t", 0), 0u) << lines[0];  // soonest first
  EXPECT_EQ(lines[1].rfind("alice\t1\t", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("alice\t2\t", 0), 0u) << lines[2];
  // The alarm was set for 10m in SetUp, so a few seconds have passed by now: 10m 0s or 9m 50s to
  // 9m 59s are the expected readings.
  EXPECT_TRUE(contains(lines[1], "\tin 9m 5") ||
              contains(lines[1], "\tin 10m 0s"))
      << lines[1];
  // Including the tab in the comparison proves that the last column holds the message and nothing
  // else.
  EXPECT_EQ(lines[1].substr(lines[1].size() - kLong.size() - 1), "\t" + kLong);

  r = run({"pulses", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
  EXPECT_TRUE(contains(r.out, "\t" + kLong + "\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "INDEX")) << r.out;

  r = run({"inbox", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("1\tcarol\t", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, " B\t" + kLong + "\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "ROW")) << r.out;

  r = run({"pulses", "--all", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"id\": \"bob\"")) << r.out;
  // Bob precedes alice by due time, though not by name or by creation.
  EXPECT_LT(r.out.find("\"bob\""), r.out.find("\"alice\"")) << r.out;
}

TEST_F(Listings, PulsesAllNeedsNoIdAndTakesNone) {
  auto r = run({"pulses"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "pulses needs a listener id, or --all")) << r.err;
  r = run({"pulses", "alice", "--all"});
  EXPECT_EQ(r.status, 2);
  // The fixture's home already holds alarms, so the empty case needs a home of its own.
  TempDir empty;
  platform::SpawnOptions o =
      zelk_env(empty.path() / "home", empty.path(), empty.path(), Trace::off);
  r = run_zelk(empty.path(), {"pulses", "--all"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // The notice goes to standard error, so a program reading the pipe sees zero rows.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "no pending alarms in this home")) << r.err;
}

TEST_F(Listings, OnATerminalAHeaderAlignedColumnsAndLinesCutToItsWidth) {
#ifdef _WIN32
  GTEST_SKIP() << "no pseudo-terminal to read a console listing from";
#else
  struct Case {
    std::vector<std::string> args;
    // Column widths follow the longest cell plus two spaces: "alice" takes 5, so INDEX starts at
    // offset 7 and DUE at 14.
    std::string header;  // the start of the header line
    std::size_t rows;
  } const cases[] = {
      {{"pulses", "--all"}, "ID     INDEX  DUE", 3},
      {{"pulses", "alice"}, "INDEX  DUE", 2},
      {{"inbox", "alice"}, "ROW  FROM   AGE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    auto lines = lines_of(on_terminal(c.args, 80));
    ASSERT_EQ(lines.size(), c.rows + 1);
    EXPECT_EQ(lines[0].rfind(c.header, 0), 0u) << lines[0];
    bool cut = false;
    for (const auto& line : lines) {
      // Width is counted in columns, not bytes: the ellipsis takes three bytes but one column.
      EXPECT_LE(display_width(line), 80u) << line;
      EXPECT_EQ(line.find('\t'), std::string::npos) << line;
      // One cut line is enough, since short messages such as "soon" fit. The size check keeps the
      // subtraction from wrapping on shorter lines.
      cut |= line.size() >= 3 &&
             line.compare(line.size() - 3, 3, "\u2026") == 0;
    }
    EXPECT_TRUE(cut) << "the long message was not cut";
    // Every column starts where its header does.
    const std::size_t due = lines[0].find(c.args[0] == "inbox" ? "AGE" : "DUE");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // The header's byte offset can index the rows because the cells before this column are plain
      // ASCII.
      EXPECT_NE(lines[i][due], ' ') << lines[i];
      EXPECT_EQ(lines[i][due - 1], ' ') << lines[i];
    }
    std::vector<std::string> bare = c.args;
    bare.push_back("--no-legend");
    // Without the header line the count is the rows alone, one fewer than above.
    EXPECT_EQ(lines_of(on_terminal(bare, 80)).size(), c.rows);
  }
  // A wide terminal shows the whole message.
  auto wide = on_terminal({"pulses", "alice"}, 200);
  EXPECT_TRUE(contains(wide, kLong)) << wide;
#endif
}

}  // namespace
}  // namespace zelk::test
