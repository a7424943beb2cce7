#include "common/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/fatal.h"
#include "common/nestory.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelk {
namespace {

using test::ScopedHome;
namespace fs = std::filesystem;

TEST(PreparePerch, FreshPerchGetsInboxAndEmptyReady) {
  ScopedHome home;
  prepare_perch("fresh");
  // Spelled out instead of taken from perch_dir, so the test also pins the layout home/nestory/id.
  fs::path perch = home.path() / "nestory" / "fresh";
  EXPECT_TRUE(fs::is_directory(perch / "inbox"));
  ASSERT_TRUE(fs::is_regular_file(perch / "ready"));
  EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
}

TEST(PreparePerch, RemovesOnlyMsgFilesAndRecreatesReady) {
  ScopedHome home;
  fs::path perch = perch_dir("busy");
  // The last dot makes the extension ".d", so this entry must survive the sweep of the inbox.
  fs::create_directories(perch / "inbox" / "keep.msg.d");
  // Distinct stems: on Windows x.msg and x.MSG would be one file.
  for (const char* name : {"x.msg", "a.b.msg", "x.txt", "upper.MSG", ".msg"}) {
    test::write_text(perch / "inbox" / name, "payload");
  }
  test::write_text(perch / "ready", "stale content");

  prepare_perch("busy");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(perch / "inbox")) {
    left.push_back(platform::path_to_utf8(e.path().filename()));
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".msg", "keep.msg.d", "upper.MSG",
                                            "x.txt"}));
  // The old file held 13 bytes, so a size of zero proves that ready was written anew.
  EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
}

TEST(PreparePerch, UnwritablePerchIsAFatalStop) {
  ScopedHome home;
  // A regular file where the perch should be.
  test::write_text(nestory_dir() / "blocked", "");
  try {
    prepare_perch("blocked");
    ADD_FAILURE() << "prepare_perch returned";
  } catch (const FatalStop& stop) {
    std::string what = stop.what();
    // rfind with position 0 can match only at the start, so this is a prefix test; the system's
    // reason after it is left open.
    EXPECT_EQ(what.rfind("Failed to create perch/inbox: ", 0), 0u) << what;
  }
}

TEST(CleanPerch, RemovesMarkersAndMsgFilesOnly) {
  ScopedHome home;
  prepare_perch("done");
  fs::path perch = perch_dir("done");
  set_idle_ready("done");
  set_has_messages("done");
  write_status_line("done", 4242, "msg");
  for (const char* name : {"poison", "info.json", "spool.db"}) {
    test::write_text(perch / name, "x");
  }
  test::write_text(perch / "inbox" / "m.msg", "x");
  test::write_text(perch / "inbox" / "m.txt", "x");

  clean_perch(perch);

  for (const char* gone :
       {"ready", "poison", ".idle-ready", ".has-messages", "inbox/m.msg"}) {
    EXPECT_FALSE(fs::exists(perch / gone)) << gone;
  }
  for (const char* kept : {"info.json", "status", "spool.db", "inbox/m.txt"}) {
    EXPECT_TRUE(fs::exists(perch / kept)) << kept;
  }
  clean_perch(home.path() / "no-such-perch");  // ignores everything
}

TEST(Markers, SetClearAndTest) {
  ScopedHome home;
  prepare_perch("m");
  fs::path perch = perch_dir("m");

  EXPECT_FALSE(is_idle_ready("m"));
  set_idle_ready("m");
  EXPECT_TRUE(is_idle_ready("m"));
  EXPECT_EQ(fs::file_size(perch / ".idle-ready"), 0u);
  clear_idle_ready("m");
  EXPECT_FALSE(is_idle_ready("m"));
  clear_idle_ready("m");  // already gone: ignored

  set_has_messages("m");
  EXPECT_EQ(fs::file_size(perch / ".has-messages"), 0u);

  EXPECT_FALSE(stop_requested("m"));
  // The request carries text to show that stop_requested does not need an empty file, unlike the
  // zero-length markers above.
  test::write_text(perch / ".stop", "please");
  EXPECT_TRUE(stop_requested("m"));
  clear_stop_request("m");
  EXPECT_FALSE(stop_requested("m"));

  // No perch at all: writes are ignored.
  set_idle_ready("never-started");
  set_has_messages("never-started");
  write_status_line("never-started", 1, "msg");
  EXPECT_FALSE(fs::exists(perch_dir("never-started")));
}

TEST(Markers, StatusLineHasNoLineEnd) {
  ScopedHome home;
  prepare_perch("mid-iter");
  write_status_line("mid-iter", 4242, "msg");
  EXPECT_EQ(test::read_text(perch_dir("mid-iter") / "status"),
            "STATUS:mid-iter pid=4242 mode=msg");
  // This line is two bytes shorter than the first, so a write that did not truncate would leave
  // "sg" at the end.
  write_status_line("mid-iter", 7, "live");
  EXPECT_EQ(test::read_text(perch_dir("mid-iter") / "status"),
            "STATUS:mid-iter pid=7 mode=live");
}

TEST(Markers, InvalidIdCreatesNothing) {
  ScopedHome home;
  EXPECT_THROW(prepare_perch("../escape"), FatalStop);
  EXPECT_THROW(set_idle_ready(".."), FatalStop);
  EXPECT_THROW(write_status_line("a/b", 1, "msg"), FatalStop);
  // Not even the nestory directory may appear, so the id has to be checked before any directory is
  // made.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace zelk
