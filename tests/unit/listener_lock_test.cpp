// The listener lock: the name its file holds, a hand-off child's continued
// session, and which stop requests a listener takes as its own.
#include "common/listener_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/markers.h"
#include "common/nestory.h"
#include "test_support.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::ScopedHome;

// The accepted form is a decimal pid that fits 32 bits, one space, a token without white space,
// and at most one line feed at the end. 4294967296 is 2^32, one more than fits.
TEST(ListenerIdentity, ReadsOnlyWhatAListenerWrites) {
  const ListenerIdentity who{4242, "1700000000-4242"};
  EXPECT_EQ(identity_text(who), "4242 1700000000-4242\n");
  EXPECT_EQ(parse_identity(identity_text(who)), who);
  EXPECT_EQ(parse_identity("7 t"), (ListenerIdentity{7, "t"}));
  for (const char* text : {"", "\n", "4242", "4242 ", " t", "x t", "-1 t",
                           "4294967296 t", "42 t u", "42 t\n\n", "42\tt"}) {
    EXPECT_EQ(parse_identity(text), std::nullopt) << test::printable(text);
  }
}

TEST(ListenerLock, NamesItsHolderAndAChildContinuesTheSession) {
  ScopedHome home;
  const fs::path perch = perch_dir("lk");
  EXPECT_EQ(look_for_listener(perch).state, ListenerLook::State::kNone);
  EXPECT_FALSE(fs::exists(perch)) << "a look creates nothing";

  auto first = take_listener_lock(perch, 0ms, false);
  // There are two layers to check: the outer result holds an error, the inner pointer is empty
  // when somebody else has the lock.
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  const ListenerIdentity who = (*first)->identity();
  EXPECT_EQ(who.pid, platform::current_pid());
  auto look = look_for_listener(perch);
  EXPECT_EQ(look.state, ListenerLook::State::kRuns);
  EXPECT_EQ(look.who, who);

  // Held: a second taker gets nothing, and no error.
  auto second = take_listener_lock(perch, 50ms, false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);

  // Let go for a hand-off child, which continues the session; a fresh
  // start begins a session of its own.
  (*first)->release();
  // The first lock object still exists here, so release() alone must make the perch look free.
  EXPECT_EQ(look_for_listener(perch).state, ListenerLook::State::kNone);
  auto child = take_listener_lock(perch, 0ms, true);
  ASSERT_TRUE(child && *child);
  // No token is passed in, so the child has to pick it up from what the released session left
  // behind.
  EXPECT_EQ((*child)->identity().token, who.token);
  // Destroying the child's lock frees it; otherwise the next take, which waits 0 ms, would come
  // back empty.
  child.value().reset();
  auto fresh = take_listener_lock(perch, 0ms, false);
  ASSERT_TRUE(fresh && *fresh);
  // The same process holds both sessions, so the pid could not tell them apart; the token must.
  EXPECT_NE((*fresh)->identity().token, who.token);
}

TEST(StopRequest, ALeftOverRequestForAnotherSessionIsRemovedUnread) {
  ScopedHome home;
  const fs::path perch = perch_dir("sr");
  fs::create_directories(perch);
  struct Case {
    std::string content;
    bool honoured;
  };
  // Only a well-formed request for another token is dropped. An empty file or plain "stop" names
  // no session and is honoured by whichever listener finds it.
  const std::vector<Case> cases = {
      {stop_request_text("mine"), true},
      {stop_request_text("earlier"), false},
      {"", true},
      {"stop\n", true},
      {"zelk-stop", true},
      {"zelk-stop mine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::printable(c.content));
    test::write_text(perch / ".stop", c.content);
    // Built anew for each case, so that no token carries over from the one before.
    PerchMarkers markers(perch);
    EXPECT_TRUE(markers.stop_requested()) << "no session known yet";
    markers.set_own_token("mine");
    // Looked at before stop_requested() is called again: the foreign request must be gone once
    // set_own_token() returns.
    EXPECT_EQ(fs::exists(perch / ".stop"), c.honoured);
    EXPECT_EQ(markers.stop_requested(), c.honoured);
  }
}

}  // namespace
}  // namespace zelk
