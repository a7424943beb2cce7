// Ctrl-C, Ctrl-Break and console events on Windows.
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

// ---- Console interrupt ---------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<HANDLE> g_interrupt_semaphore{nullptr};
// Whether this process runs in session 0, the services' session.
std::atomic<bool> g_in_session_zero{false};
// The steady clock's count at which the system ends this process; 0 for
// none.
std::atomic<Clock::rep> g_forced_end{0};

detail::ConsoleEvent event_of(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return detail::ConsoleEvent::kCtrlC;
    case CTRL_CLOSE_EVENT: return detail::ConsoleEvent::kClose;
    case CTRL_LOGOFF_EVENT: return detail::ConsoleEvent::kLogoff;
    case CTRL_SHUTDOWN_EVENT: return detail::ConsoleEvent::kShutdown;
    default: return detail::ConsoleEvent::kCtrlBreak;
  }
}

BOOL WINAPI on_console_event(DWORD type) {
  const auto action =
      detail::console_event_action(event_of(type), g_in_session_zero.load());
  // Every event counts as handled, so the default (ending the process) never
  // runs for Ctrl-C and Ctrl-Break; the callback runs on its own thread.
  if (!action.interrupt) return TRUE;
  if (action.forced_end) {
    // Long waits of the loop read this and end in time for its ending.
    const auto end = Clock::now() + *action.forced_end;
    Clock::rep none = 0;
    g_forced_end.compare_exchange_strong(none, end.time_since_epoch().count());
  }
  ::ReleaseSemaphore(g_interrupt_semaphore.load(), 1, nullptr);
  if (auto end = forced_end_time()) {
    // The system ends the process as soon as this returns: held here until
    // shortly before it would anyway, the loop has the time to end in
    // order, and its exit ends this wait.
    const auto hold = *end - kEndingReserve / 3 - Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(hold).count();
    if (ms > 0) ::Sleep(static_cast<DWORD>(ms));
  }
  return TRUE;
}

void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(kernel, "SetThreadDescription")));
  if (fn) fn(::GetCurrentThread(), name);
}

void interrupt_thread(HANDLE semaphore, const std::function<void()>& callback) {
  name_this_thread(L"ctrl-c");
  for (;;) {
    if (::WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) {
      const DWORD code = ::GetLastError();
      std::string line = "Critical system error while waiting for Ctrl-C: " +
                         step_error("WaitForSingleObject", code) + "\n";
      write_standard_error(line);
      return;
    }
    callback();
  }
}

}  // namespace
bool detail::start_interrupt_handling(std::function<void()> callback) {
  HANDLE sem = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (!sem) return false;
  g_interrupt_semaphore.store(sem);
  DWORD session = 0;
  // When the session cannot be told, a sign-out ends the listener in order.
  g_in_session_zero.store(
      ::ProcessIdToSessionId(::GetCurrentProcessId(), &session) &&
      session == 0);
  // A process started with CREATE_NEW_PROCESS_GROUP, or by a parent that
  // ignores Ctrl-C, inherits "ignore Ctrl-C", and then no handler ever sees
  // CTRL_C_EVENT: take that back first.
  // Should this fail, Ctrl-Break and close events still reach the handler.
  (void)::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    ::CloseHandle(sem);
    return false;
  }
  try {
    // Events that arrive before the thread runs wait in the semaphore.
    std::thread(interrupt_thread, sem, std::move(callback)).detach();
  } catch (...) {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    return false;
  }
  return true;
}
std::optional<std::chrono::steady_clock::time_point> forced_end_time() {
  const Clock::rep end = g_forced_end.load();
  if (end == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(end));
}

std::chrono::steady_clock::time_point before_forced_end(
    std::chrono::steady_clock::time_point deadline) {
  return detail::wait_limit(deadline, forced_end_time());
}
}  // namespace zelk::platform
