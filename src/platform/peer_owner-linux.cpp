// Who holds the other end of a loopback connection, on Linux: sock_diag
// (or /proc/net/tcp*) names the socket's owner, /proc/<pid>/fd its holder.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/poll.h>  // <poll.h> would find src/zelk/poll.h
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/platform.h"
#include "platform/posix_internal.h"

namespace zelk::platform {

namespace fs = std::filesystem;
using namespace posix;

namespace {

// An endpoint as an IPv6 address (IPv4 mapped into ::ffff:0:0/96) and port,
// so rows of /proc/net/tcp and /proc/net/tcp6 compare alike.
struct Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint ep;
  if (ss.ss_family == AF_INET) {
    auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    ep.addr[10] = ep.addr[11] = 0xff;
    std::memcpy(ep.addr.data() + 12, &sin.sin_addr, 4);
    ep.port = ntohs(sin.sin_port);
    return ep;
  }
  if (ss.ss_family == AF_INET6) {
    auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(ep.addr.data(), &sin6.sin6_addr, 16);
    ep.port = ntohs(sin6.sin6_port);
    return ep;
  }
  return std::nullopt;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// prints each 32-bit word of the address as it lies in memory, read as a
// host integer.
std::optional<Endpoint> parse_proc_endpoint(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, colon);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  Endpoint ep;
  std::size_t words = addr.size() / 8;
  std::uint8_t* dst = ep.addr.data() + (words == 1 ? 12 : 0);
  if (words == 1) ep.addr[10] = ep.addr[11] = 0xff;
  for (std::size_t w = 0; w < words; ++w) {
    char* end = nullptr;
    std::string hex = addr.substr(w * 8, 8);
    auto v = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), &end, 16));
    if (end != hex.c_str() + 8) return std::nullopt;
    std::memcpy(dst + 4 * w, &v, 4);
  }
  char* end = nullptr;
  std::string port = text.substr(colon + 1);
  unsigned long p = std::strtoul(port.c_str(), &end, 16);
  if (port.empty() || *end != '\0' || p > 0xffff) return std::nullopt;
  ep.port = static_cast<std::uint16_t>(p);
  return ep;
}

// One sock_diag socket kept for the life of the process: a listener asks
// about every connection it accepts, and a socket per question would triple
// the system calls on the delivery path.
class DiagSocket {
 public:
  // Sends the request and copies its answer into buf; the answer's length,
  // or -1 when there is none within a second.
  long ask(nlmsghdr* request, char* buf, std::size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fd_.valid()) {
      fd_.reset(
          ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
      if (!fd_.valid()) return -1;
    }
    request->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request, request->nlmsg_len, 0,
                 reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      fd_.reset();
      return -1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // The kernel answers inside sendto, so the first try usually succeeds.
      ssize_t n = ::recv(fd_.get(), buf, size, MSG_DONTWAIT);
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) {
        // A late answer to an earlier question that timed out is skipped.
        if (reinterpret_cast<nlmsghdr*>(buf)->nlmsg_seq == seq_) return n;
        continue;
      }
      if (n >= 0 ||
          (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fd_.reset();
        return -1;
      }
      if (errno == EINTR) continue;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, ms_until(deadline)) <= 0 && Clock::now() >= deadline) {
        fd_.reset();  // a fresh socket drops whatever answer is still due
        return -1;
      }
    }
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
  std::uint32_t seq_ = 0;
};

DiagSocket& diag_socket() {
  static DiagSocket* socket = new DiagSocket;  // never destroyed: used at exit
  return *socket;
}

// Owner of a TCP socket found by the kernel's exact 4-tuple lookup
// (sock_diag): the socket whose local end is `own` and whose remote end is
// `remote`, or with `listening` the socket listening at `own` (bound to it
// or to the wildcard address; `remote` then only gives the family). `made`
// is false when the lookup could not be made; `uid` is empty and `inode` 0
// when the owner cannot be told (no such socket, or already closed).
struct DiagAnswer {
  bool made = false;
  std::optional<uid_t> uid;
  std::uint64_t inode = 0;
};
DiagAnswer diag_socket_uid(const sockaddr_storage& own,
                           const sockaddr_storage& remote,
                           bool listening = false) {
  if (own.ss_family != remote.ss_family) return {};
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  auto& id = msg.req.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (own.ss_family == AF_INET) {
    auto& o = reinterpret_cast<const sockaddr_in&>(own);
    auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    id.idiag_sport = o.sin_port;
    id.idiag_dport = listening ? 0 : r.sin_port;
    std::memcpy(id.idiag_src, &o.sin_addr, 4);
    if (!listening) std::memcpy(id.idiag_dst, &r.sin_addr, 4);
  } else if (own.ss_family == AF_INET6) {
    auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    id.idiag_sport = o.sin6_port;
    id.idiag_dport = listening ? 0 : r.sin6_port;
    std::memcpy(id.idiag_src, &o.sin6_addr, 16);
    if (!listening) std::memcpy(id.idiag_dst, &r.sin6_addr, 16);
  } else {
    return {};
  }
  alignas(nlmsghdr) char buf[8192];
  long n = diag_socket().ask(&msg.nlh, buf, sizeof buf);
  if (n < static_cast<long>(sizeof(nlmsghdr))) return {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return {};
  // No such socket, or no TCP support in sock_diag at all (both say
  // ENOENT): the socket tables tell the two apart.
  if (h->nlmsg_type == NLMSG_ERROR) return {};
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
  auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
  // Missing the connection, the kernel answers with a socket listening on
  // its address, whoever owns that: only the asked-for ends count.
  const std::size_t addr_len = own.ss_family == AF_INET ? 4 : 16;
  static const std::uint32_t kAnyAddress[4] = {};
  const bool src_matches =
      std::memcmp(m->id.idiag_src, id.idiag_src, addr_len) == 0 ||
      (listening && std::memcmp(m->id.idiag_src, kAnyAddress, addr_len) == 0);
  if ((m->idiag_state == TCP_LISTEN) != listening ||
      m->id.idiag_sport != id.idiag_sport || !src_matches ||
      (!listening &&
       (m->id.idiag_dport != id.idiag_dport ||
        std::memcmp(m->id.idiag_dst, id.idiag_dst, addr_len) != 0))) {
    return {true, std::nullopt};
  }
  // A socket already closed by its owner (inode 0) no longer says whose it
  // was.
  if (m->idiag_inode == 0) return {true, std::nullopt};
  return {true, static_cast<uid_t>(m->idiag_uid), m->idiag_inode};
}

bool is_any_address(const Endpoint& ep) {
  static const Endpoint any4 = [] {
    Endpoint e;
    e.addr[10] = e.addr[11] = 0xff;
    return e;
  }();
  return ep.addr == Endpoint{}.addr || ep.addr == any4.addr;
}

// The same lookup through the kernel's socket tables, for systems without
// sock_diag; `made` is always true.
DiagAnswer proc_socket_uid(const sockaddr_storage& own,
                           const sockaddr_storage& remote,
                           bool listening = false) {
  auto local = endpoint_of(own), peer = endpoint_of(remote);
  if (!local || !peer) return {true, std::nullopt};
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, loc, rem, state, queues, timer, retr, uid, timeout;
      unsigned long long inode = 0;
      if (!(row >> slot >> loc >> rem >> state >> queues >> timer >> retr >>
            uid >> timeout >> inode))
        continue;
      if (listening) {
        auto at = parse_proc_endpoint(loc);
        // State 0A is TCP_LISTEN.
        if (state != "0A" || !at || at->port != local->port ||
            (at->addr != local->addr && !is_any_address(*at)))
          continue;
      } else if (state == "0A" || parse_proc_endpoint(loc) != local ||
                 parse_proc_endpoint(rem) != peer) {
        continue;
      }
      // A socket already closed by its owner (inode 0) no longer says whose
      // it was.
      if (inode == 0) return {true, std::nullopt};
      return {true, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)),
              inode};
    }
  }
  return {true, std::nullopt};
}

// The socket at the other end of a connection from `mine` to `theirs`: the
// peer's own socket or, while that still waits in an accept queue and has
// no file of its own, the socket listening at `theirs`. Its inode, or 0
// when there is none.
std::uint64_t peer_socket_inode(const sockaddr_storage& theirs,
                                const sockaddr_storage& mine) {
  for (bool listening : {false, true}) {
    DiagAnswer found = diag_socket_uid(theirs, mine, listening);
    if (!found.made) found = proc_socket_uid(theirs, mine, listening);
    if (found.inode != 0) return found.inode;
  }
  return 0;
}

// Whether one of pid's descriptors is the socket with that inode. Another
// user's descriptors cannot be read: no.
bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto link = read_link(dir + e->d_name);
    if (link && *link == wanted) {
      held = true;
      break;
    }
  }
  ::closedir(d);
  return held;
}

}  // namespace

bool posix::peer_is_same_user(const sockaddr_storage& mine,
                              const sockaddr_storage& theirs,
                              std::string* why) {
  // The peer's own socket is the one whose local end is our remote end.
  DiagAnswer found = diag_socket_uid(theirs, mine);
  // Without sock_diag: the kernel's socket tables.
  std::optional<uid_t> owner = found.made ? found.uid
                                          : proc_socket_uid(theirs, mine).uid;
  if (!owner) {
    // Closed already, or never ours to see: nobody can be held to it, so
    // it gets nothing (failing open here let any user in who closed fast).
    set_err(why, "peer socket has no owner any more (closed or gone)");
    return false;
  }
  static const uid_t me = ::geteuid();
  if (*owner != me) {
    set_err(why, "peer belongs to uid " + std::to_string(*owner));
    return false;
  }
  return true;
}

bool posix::peer_is_held_by(const sockaddr_storage& mine,
                            const sockaddr_storage& theirs, std::uint32_t pid,
                            std::string* why) {
  const std::uint64_t inode = peer_socket_inode(theirs, mine);
  if (inode == 0) {
    set_err(why, "no socket answers for the peer");
    return false;
  }
  if (!process_holds_socket(pid, inode)) {
    set_err(why,
            "the peer's socket is not process " + std::to_string(pid) + "'s");
    return false;
  }
  return true;
}

}  // namespace zelk::platform
