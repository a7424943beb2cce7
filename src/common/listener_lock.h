// One listener per id. A listener holds the owner lock of its perch's lock
// file (PerchLayout::listener_lock) from before it writes anything that
// says it runs until its process ends, and the system lets go of the lock
// when the process dies, however it dies. The file names the holder:
// "<pid> <token>\n", the token unique to one listener's session (a hand-off
// child carries its parent's on). Whether a listener of an id runs has this
// one answer, for the start-up check, zelk agents, status and stop and the
// sender's stale-row check: a pid that outlived its listener means nothing,
// whoever has it now.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/platform.h"

namespace zelk {

struct ListenerIdentity {
  std::uint32_t pid = 0;
  std::string token;
  bool operator==(const ListenerIdentity&) const = default;
};
// "<pid> <token>\n"; the parse gives nullopt for anything else.
std::string identity_text(const ListenerIdentity& who);
std::optional<ListenerIdentity> parse_identity(std::string_view text);

class ListenerLock {
 public:
  ListenerLock(std::unique_ptr<platform::OwnerLock> lock, ListenerIdentity who)
      : lock_(std::move(lock)), who_(std::move(who)) {}
  const ListenerIdentity& identity() const { return who_; }
  // Lets go of the lock, for a hand-off child to take it.
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<platform::OwnerLock> lock_;
  ListenerIdentity who_;
};

// Takes the lock of perch (made, with the lock file, when missing) for this
// process, waiting at most wait. The file then names this process with a
// fresh token, or, with continue_session, with the token it named before
// when it names one. nullptr when another process holds the lock; the error
// text (the system's) when it cannot be taken at all.
Result<std::unique_ptr<ListenerLock>> take_listener_lock(
    const std::filesystem::path& perch, std::chrono::milliseconds wait,
    bool continue_session);

struct ListenerLook {
  enum class State { kNone, kRuns, kUnknown };
  State state = State::kNone;
  // kRuns: the listener that the lock file names, when it names one.
  std::optional<ListenerIdentity> who;
  std::string error;  // kUnknown: why
};
// Whether a listener of perch runs, looked at without waiting for it and
// without creating anything.
ListenerLook look_for_listener(const std::filesystem::path& perch);

}  // namespace zelk
