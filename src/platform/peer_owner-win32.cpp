// Who holds the other end of a loopback connection, on Windows: the TCP
// table names the owning process, its token the user.
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_internal.h"

// After <windows.h>, which the internal header brings.
#include <iphlpapi.h>

namespace zelk::platform {

using namespace win32;

std::optional<std::vector<unsigned char>> win32::token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return std::nullopt;
  return buf;
}

namespace {

// Whether the process runs as this process's user; nullopt when either
// user cannot be read.
std::optional<bool> runs_as_this_user(HANDLE process) {
  auto theirs = token_user(process);
  static const auto mine = token_user(::GetCurrentProcess());
  if (!theirs || !mine) return std::nullopt;
  const auto* theirs_user = reinterpret_cast<const TOKEN_USER*>(theirs->data());
  const auto* my_user = reinterpret_cast<const TOKEN_USER*>(mine->data());
  return ::EqualSid(theirs_user->User.Sid, my_user->User.Sid) != FALSE;
}

// The process that owns the socket whose local end is `local` and whose
// remote end is `remote`, or with `listening` the socket listening at
// `local` (bound to it or to the wildcard address); 0 when unknown.
DWORD tcp_owner(const sockaddr_storage& local, const sockaddr_storage& remote,
                bool listening = false) {
  ULONG family = local.ss_family;
  // Kept between calls: a buffer that fits the table spares the call that
  // only asks for the size, and the table walk is the costly part.
  thread_local std::vector<unsigned char> buf;
  bool filled = false;
  for (int attempt = 0; attempt < 5 && !filled; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size,
                                    FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) {
      filled = !buf.empty();
    } else if (r == ERROR_INSUFFICIENT_BUFFER) {
      buf.assign(size + size / 4, 0);  // room for connections made meanwhile
    } else {
      return 0;
    }
  }
  if (!filled) return 0;
  if (family == AF_INET) {
    auto& l = reinterpret_cast<const sockaddr_in&>(local);
    auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (listening) {
        if (row.dwState == MIB_TCP_STATE_LISTEN &&
            static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
            (row.dwLocalAddr == l.sin_addr.s_addr ||
             row.dwLocalAddr == INADDR_ANY))
          return row.dwOwningPid;
        continue;
      }
      if (row.dwLocalAddr == l.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
          row.dwRemoteAddr == r.sin_addr.s_addr &&
          static_cast<u_short>(row.dwRemotePort) == r.sin_port)
        return row.dwOwningPid;
    }
  } else if (family == AF_INET6) {
    auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    static const unsigned char kAny6[16] = {};
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      if (listening) {
        if (row.dwState == MIB_TCP_STATE_LISTEN &&
            static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
            (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 ||
             std::memcmp(row.ucLocalAddr, kAny6, 16) == 0))
          return row.dwOwningPid;
        continue;
      }
      if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
          std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwRemotePort) == r.sin6_port)
        return row.dwOwningPid;
    }
  }
  return 0;
}

}  // namespace

bool win32::peer_is_same_user(const sockaddr_storage& mine,
                              const sockaddr_storage& theirs,
                              std::string* why) {
  // The peer's own socket: its local end is our remote end. The table
  // names no owner (pid 0) for a socket its process has closed, and wine
  // reports 0 for every loopback socket; older senders close right after
  // writing, so an unknown owner is let in.
  DWORD pid = tcp_owner(theirs, mine);
  if (pid == 0) return true;
  // Once the owner is known, whatever cannot be checked is refused: a
  // process of another user is exactly the one that cannot be opened. A
  // refused sender queues its message instead.
  UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return true;  // gone: as pid 0
    set_err(why, "peer process " + std::to_string(pid) +
                     " cannot be checked: " + step_error("OpenProcess", code));
    return false;
  }
  auto same_user = runs_as_this_user(process.get());
  if (!same_user) {
    set_err(why,
            "owner of peer process " + std::to_string(pid) + " cannot be read");
    return false;
  }
  if (*same_user) return true;
  set_err(why,
          "peer process " + std::to_string(pid) + " belongs to another user");
  return false;
}

bool win32::peer_is_held_by(const sockaddr_storage& mine,
                            const sockaddr_storage& theirs, std::uint32_t pid,
                            std::string* why) {
  // The peer's own row or, while the connection waits to be accepted, the
  // listening row it waits on.
  DWORD owner = tcp_owner(theirs, mine);
  if (owner == 0) owner = tcp_owner(theirs, mine, /*listening=*/true);
  if (owner != 0) {
    if (owner == pid) return true;
    set_err(why, "the peer's socket is process " + std::to_string(owner) +
                     "'s, not " + std::to_string(pid) + "'s");
    return false;
  }
  // No owner named (wine): at least a live process of this user.
  UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  if (!process.valid() || !::GetExitCodeProcess(process.get(), &code) ||
      code != STILL_ACTIVE) {
    set_err(why, "process " + std::to_string(pid) + " is not running");
    return false;
  }
  auto same_user = runs_as_this_user(process.get());
  if (!same_user || !*same_user) {
    set_err(why, "process " + std::to_string(pid) + " is not this user's");
    return false;
  }
  return true;
}

}  // namespace zelk::platform
