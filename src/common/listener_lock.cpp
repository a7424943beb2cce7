#include "common/listener_lock.h"

#include <charconv>
#include <thread>

#include "common/home_layout.h"
#include "common/nestory.h"

namespace zelk {

namespace {

// A listener names itself right after it takes the lock; a look that comes
// in between waits this long for the name.
constexpr std::chrono::milliseconds kNameWait{500};

fs::path lock_path(const fs::path& perch) {
  return PerchLayout(perch).listener_lock();
}

}  // namespace

std::string identity_text(const ListenerIdentity& who) {
  return std::to_string(who.pid) + " " + who.token + "\n";
}

std::optional<ListenerIdentity> parse_identity(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  ListenerIdentity who;
  const char* end = text.data() + space;
  auto [ptr, ec] = std::from_chars(text.data(), end, who.pid);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  std::string_view token = text.substr(space + 1);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  who.token = std::string(token);
  return who;
}

Result<std::unique_ptr<ListenerLock>> take_listener_lock(
    const fs::path& perch, std::chrono::milliseconds wait,
    bool continue_session) {
  std::string err;
  if (!platform::create_private_directories(perch, &err)) return Error{err};
  const fs::path file = lock_path(perch);
  auto lock = platform::take_owner_lock(file, wait, &err);
  if (!lock) {
    if (!err.empty()) return Error{err};
    return std::unique_ptr<ListenerLock>();
  }
  ListenerIdentity who{platform::current_pid(), {}};
  if (continue_session) {
    // Still the parent's name: it let go of the lock for this process.
    if (auto text = platform::read_whole_file(file, nullptr)) {
      if (auto before = parse_identity(*text)) who.token = before->token;
    }
  }
  if (who.token.empty()) who.token = new_session_id();
  if (!lock->set_content(identity_text(who), &err)) return Error{err};
  return std::make_unique<ListenerLock>(std::move(lock), std::move(who));
}

ListenerLook look_for_listener(const fs::path& perch) {
  ListenerLook look;
  const fs::path file = lock_path(perch);
  const auto deadline = std::chrono::steady_clock::now() + kNameWait;
  for (;;) {
    std::string err;
    switch (platform::owner_lock_state(file, &err)) {
      case platform::OwnerLockState::kFree:
        look.state = ListenerLook::State::kNone;
        return look;
      case platform::OwnerLockState::kUnknown:
        look.state = ListenerLook::State::kUnknown;
        look.error = err;
        return look;
      case platform::OwnerLockState::kHeld: break;
    }
    look.state = ListenerLook::State::kRuns;
    if (auto text = platform::read_whole_file(file, nullptr)) {
      look.who = parse_identity(*text);
    }
    if (look.who || std::chrono::steady_clock::now() >= deadline) return look;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelk
