// Ctrl-C, Ctrl-Break and console events on Windows.
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform {

using namespace win32;

// ---- Console interrupt ---------------------------------------------------

namespace {

std::atomic<HANDLE> g_interrupt_semaphore{nullptr};
// Whether this process runs in session 0, the services' session.
std::atomic<bool> g_in_session_zero{false};

BOOL WINAPI on_console_event(DWORD type) {
  // A sign-out does not say whose: in session 0 (a listener started by a
  // service such as an SSH server or a CI agent) every user's sign-out
  // arrives here, and none of them is ours.
  if (type == CTRL_LOGOFF_EVENT && g_in_session_zero.load()) return TRUE;
  // Every event counts as handled, so the default (ending the process) never
  // runs; the callback runs on its own thread.
  ::ReleaseSemaphore(g_interrupt_semaphore.load(), 1, nullptr);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT ||
      type == CTRL_SHUTDOWN_EVENT) {
    // For these the system ends the process as soon as the handler returns
    // (or after about five seconds). Held here, the handler gives the loop
    // time to notice the flag and withdraw its registration first; its exit
    // ends this wait.
    ::Sleep(4500);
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
      std::string line = "Critical system error while waiting for Ctrl-C: " +
                         win_error_text(::GetLastError()) + "\n";
      write_standard_error(line);
      return;
    }
    callback();
  }
}

}  // namespace
bool install_interrupt_callback(std::function<void()> callback) {
  static std::mutex mu;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mu);
  if (installed || !callback) return false;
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
  installed = true;
  return true;
}
}  // namespace zelk::platform
