// The platform seam: what the file calls do with what stands at a path
// (links, FIFOs, directories of other users) and the privacy of what they
// create.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

#ifdef _WIN32
// Brings winsock2.h and windows.h in their order.
#include "platform/win32_internal.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelk {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using test::read_text;
using test::TempDir;
using test::u8path;
using test::write_text;

// Runs the platform file calls against entries planted in a temporary directory and checks both
// the result and what is left on disk. The compiler picks one of two sets of tests. The POSIX set
// plants links, FIFOs and directories with chosen modes and compares kinds, error texts and
// permission bits. The Windows set reads access lists back: dacl_of fetches the list of a path,
// aces_of turns it into plain records with the help of my_user, and expect_owner_only judges those
// records. is_msg is the filter that both sets hand to remove_files_in.
bool is_msg(const std::string& name) {
  // The length test comes first so that size() - 4 can't wrap around on a short name. It asks for
  // more than four characters, so ".msg" alone doesn't match, while "a.msg" is compared from
  // position 1.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0;
}

#ifndef _WIN32

TEST(PlatformFileSafety, EntryKindSeesTheEntryItself) {
  TempDir dir;
  const fs::path file = dir.path() / "file", fifo = dir.path() / "fifo";
  write_text(file, "x");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  // A link counts as a link whether or not its target exists. Had the call followed it, "link"
  // would come back as regular and "dangling" as missing.
  const std::pair<const char*, EntryKind> cases[] = {
      {"file", EntryKind::regular},    {"fifo", EntryKind::fifo},
      {"link", EntryKind::link},       {"dangling", EntryKind::link},
      {"missing", EntryKind::missing},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(platform::entry_kind(dir.path() / name), kind) << name;
  }
  EXPECT_EQ(platform::entry_kind(dir.path()), EntryKind::directory);
  EXPECT_EQ(platform::entry_kind("/dev/null"), EntryKind::device);
}

// The targets of links planted where files are written keep their bytes;
// the writes fail with a text that says why, at once for a FIFO.
TEST(PlatformFileSafety, WritesNeverFollowALinkNorWaitOnAFifo) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  write_text(target, "precious");
  fs::create_symlink(target, dir.path() / "link");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "link", "a symbolic link, not a regular file"},
      {fifo, "a FIFO, not a regular file"},
      {"/dev/null", "a device, not a regular file"},
  };
  for (const auto& [path, why] : cases) {
    std::string err;
    // Nothing holds the other end of the FIFO, so an open that waited for a reader would hang the
    // test here instead of failing it.
    EXPECT_FALSE(platform::write_whole_file(path, "new", &err)) << path;
    EXPECT_EQ(err, why) << path;
    // The link is left out because reading through it is meant to work, which the end of the test
    // checks.
    if (path != dir.path() / "link") {
      err.clear();
      EXPECT_FALSE(platform::read_whole_file(path, &err)) << path;
      EXPECT_EQ(err, why) << path;
    }
  }
  EXPECT_EQ(read_text(target), "precious");
  // Reads follow a link to a regular file.
  std::string err;
  EXPECT_EQ(platform::read_whole_file(dir.path() / "link", &err),
            std::optional<std::string>("precious"))
      << err;
}

TEST(PlatformFileSafety, NewFilesArePrivateAndCreateIfMissingKeepsWhatIsThere) {
  TempDir dir;
  const fs::path file = dir.path() / "new";
  std::string err;
  ASSERT_TRUE(platform::write_whole_file(file, "x", &err)) << err;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Asking for mode 0666 under the common umask 022 would give 0644 and fail here; the file has to
  // be created with no bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path made = dir.path() / "made";
  ASSERT_TRUE(platform::create_file_if_missing(made, &err)) << err;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // The file already holds "x" from the first write, so a call that truncated or replaced it would
  // show up as changed text on the next line.
  ASSERT_TRUE(platform::create_file_if_missing(file, &err)) << err;
  EXPECT_EQ(read_text(file), "x");
  const fs::path target = dir.path() / "target";
  fs::create_symlink(target, dir.path() / "dangling");
  // The dangling link itself counts as something being there, so the call reports success and
  // makes nothing. An open that followed the link would have created the target.
  ASSERT_TRUE(platform::create_file_if_missing(dir.path() / "dangling", &err));
  EXPECT_FALSE(fs::exists(target)) << "created through the link";
}

TEST(PlatformFileSafety, UntrustedDirectoryProblems) {
  struct Case {
    unsigned mode;
    bool other_owner;
    std::optional<std::string> problem;
  };
  // The two write bits for group and others, 022, decide the mode rows. 0755 & 022 is 0 and
  // passes, 0720 & 022 is 020 and is refused, and 01777 is refused too, so the sticky bit doesn't
  // excuse a directory open to everyone. The refused mode is printed with four octal digits.
  const Case cases[] = {
      {0700, false, std::nullopt},
      {0755, false, std::nullopt},
      {0750, false, std::nullopt},
      {01700, false, std::nullopt},
      {0720, false, "is writable by group or others (mode 0720)"},
      {0702, false, "is writable by group or others (mode 0702)"},
      {01777, false, "is writable by group or others (mode 1777)"},
      {0700, true,
       "is owned by uid 65534, not by this user (uid " +
           std::to_string(::geteuid()) + ")"},
  };
  for (const auto& c : cases) {
    // Only this row is passed over, not the whole test, so the mode rows and the check of a
    // missing directory still run for an ordinary user.
    if (c.other_owner && ::geteuid() != 0) {
      std::cout << "skipped the other owner: only root can give a directory "
                   "to another user\n";
      continue;
    }
    TempDir dir;
    const fs::path d = dir.path() / "d";
    fs::create_directory(d);
    // The mode is set in a separate step because the umask trims the mode a directory is created
    // with; 0720 might otherwise lose its group write bit.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(platform::untrusted_directory_problem(d), c.problem)
        << std::oct << c.mode;
  }
  TempDir dir;
  // A directory that doesn't exist yet is no problem to report, so nullopt doesn't tell a caller
  // that the directory is there.
  EXPECT_EQ(platform::untrusted_directory_problem(dir.path() / "missing"),
            std::nullopt);
}

TEST(PlatformFileSafety, RemoveFilesInRefusesALinkedDirectory) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  write_text(real / "a.msg", "a");
  write_text(real / "b.txt", "b");
  fs::create_directory_symlink(real, dir.path() / "link");
  std::string err;
  // The directory behind the link holds a file that is_msg picks, so a call that went through the
  // link would have something to delete. The same call on the real path below succeeds, which
  // leaves the link as the only reason for the refusal.
  EXPECT_FALSE(platform::remove_files_in(dir.path() / "link", is_msg, &err));
  EXPECT_EQ(err, "a symbolic link, not a directory");
  EXPECT_TRUE(fs::exists(real / "a.msg"));
  ASSERT_TRUE(platform::remove_files_in(real, is_msg, &err)) << err;
  EXPECT_FALSE(fs::exists(real / "a.msg"));
  EXPECT_TRUE(fs::exists(real / "b.txt"));
}

#else  // _WIN32

// The sid of this process's user.
std::vector<unsigned char> my_user() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first query passes no buffer and is expected to fail; its use is to write the needed size
  // here for the second one.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  // The TOKEN_USER at the start of the buffer points at a sid stored further along in the same
  // buffer. Returning the vector keeps its heap block, so that pointer stays good; a copy of the
  // bytes would still point into the old block.
  return buf;
}

// Per ACE: allowed, mask, flags and which of user/SYSTEM/Administrators.
struct Ace {
  bool allowed;
  DWORD mask;
  BYTE flags;
  int who;  // 0 user, 1 SYSTEM, 2 Administrators, -1 another
};

std::vector<Ace> aces_of(PACL acl) {
  // user_sid points into this buffer, so it has to live until the last EqualSid below.
  auto user = my_user();
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof system;
  EXPECT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n));
  // The call above wrote the real length of the SYSTEM sid into n, so the capacity has to be set
  // again before n is used for the second buffer.
  n = sizeof admins;
  EXPECT_TRUE(
      ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n));
  std::vector<Ace> out;
  ACL_SIZE_INFORMATION info{};
  // A null list gives an empty result, which expect_owner_only then rejects by its count of three.
  if (!acl ||
      !::GetAclInformation(acl, &info, sizeof info, AclSizeInformation)) {
    return out;
  }
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) continue;
    // An access-denied entry has the same layout as an access-allowed one, so this cast reads the
    // mask and sid of both; AceType tells them apart afterwards. SidStart is the first word of the
    // sid, so its address serves as the sid pointer.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = &ace->SidStart;
    int who = ::EqualSid(sid, user_sid) ? 0
              : ::EqualSid(sid, system) ? 1
              : ::EqualSid(sid, admins) ? 2
                                        : -1;
    out.push_back({ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Mask,
                   ace->Header.AceFlags, who});
  }
  return out;
}

// Full control for exactly the user, SYSTEM and Administrators; on a
// directory passed on to what is created below, on a file inherited.
void expect_owner_only(const std::vector<Ace>& aces, bool inherited,
                       const std::string& what) {
  // A failed assertion leaves this function only; the calling test goes on.
  ASSERT_EQ(aces.size(), 3u) << what;
  std::vector<int> who;
  for (const auto& ace : aces) {
    EXPECT_TRUE(ace.allowed) << what;
    // Masking first means that full control is required but extra bits outside FILE_ALL_ACCESS
    // don't fail the check.
    EXPECT_EQ(ace.mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS))
        << what;
    if (inherited) {
      EXPECT_TRUE(ace.flags & INHERITED_ACE) << what;
    } else {
      // Both flags are needed: one passes the entry on to files, the other to directories below.
      EXPECT_EQ(ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
          << what;
    }
    who.push_back(ace.who);
  }
  // Sorting makes the order of the entries irrelevant: 2, 0, 1 becomes 0, 1, 2. A list that names
  // the user twice and leaves out the Administrators has the right count but still fails here.
  std::sort(who.begin(), who.end());
  EXPECT_EQ(who, (std::vector<int>{0, 1, 2})) << what;
}

// The descriptor that CreateDirectoryW receives.
TEST(PlatformFileSafety, PrivateDirectorySecurityIsOwnerOnlyAndProtected) {
  platform::win32::PrivateDirectorySecurity security;
  ASSERT_NE(security.attributes(), nullptr) << security.error();
  PSECURITY_DESCRIPTOR sd = security.attributes()->lpSecurityDescriptor;
  ASSERT_TRUE(::IsValidSecurityDescriptor(sd));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  // Protection keeps inheritable entries of the parent directory from being added to the three
  // given here.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(acl, nullptr) << "a null DACL would let everyone in";
  expect_owner_only(aces_of(acl), false, "descriptor");
  EXPECT_FALSE(security.attributes()->bInheritHandle);
}

struct Dacl {
  // Stays false when the system refused the query, which sets a failed look apart from a list that
  // is empty.
  bool read = false;
  bool is_protected = false;
  // The list as text: it lets two looks at one directory be compared whole and makes failure
  // messages readable.
  std::string sddl;
  std::vector<Ace> aces;
};

Dacl dacl_of(const fs::path& path) {
  Dacl out;
  // The system points acl into the block it returns as sd, so acl needs no free of its own and is
  // good only until sd is freed.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  LPWSTR text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out.sddl = platform::path_to_utf8(fs::path(text));
    ::LocalFree(text);
  }
  // Copies the entries out while sd is still allocated; after the free below, acl would dangle.
  out.aces = aces_of(acl);
  ::LocalFree(sd);
  return out;
}

// New directories, missing parents included, let nobody else in; an
// existing directory keeps its DACL. Wine keeps no DACL of its own for a
// file (it derives one from the Unix mode it sets), so only Windows shows
// the exact entries, the protection and what a file below inherits.
TEST(PlatformFileSafety, CreatedDirectoriesAreOwnerOnly) {
  TempDir dir;
  const fs::path existing = dir.path() / "existing";
  // Made without a security descriptor, so it gets the default access of its place. The text taken
  // next is what the later calls must leave as it was.
  ASSERT_TRUE(::CreateDirectoryW(existing.c_str(), nullptr));
  const Dacl before = dacl_of(existing);
  ASSERT_TRUE(before.read);

  const fs::path deep = existing / "a" / "b";
  std::string err;
  // Creates two levels at once. "a" is the missing parent, and the loop below holds it to the same
  // rules as "b".
  ASSERT_TRUE(platform::create_private_directories(deep, &err)) << err;
  ASSERT_TRUE(platform::create_private_directories(existing, &err)) << err;
  EXPECT_EQ(dacl_of(existing).sddl, before.sddl);
  const fs::path file = deep / "file";
  ASSERT_TRUE(platform::write_whole_file(file, "x", &err)) << err;

  for (const fs::path& p : {existing / "a", deep}) {
    const Dacl d = dacl_of(p);
    ASSERT_TRUE(d.read) << p;
    bool user = false;
    // This part holds under Wine as well: no entry may name anybody else, and one that allows the
    // user must exist. The exact three entries are left to real Windows.
    for (const auto& ace : d.aces) {
      EXPECT_NE(ace.who, -1) << p << " lets in another: " << d.sddl;
      user = user || (ace.who == 0 && ace.allowed);
    }
    EXPECT_TRUE(user) << p << " " << d.sddl;
    if (!test::under_wine()) {
      EXPECT_TRUE(d.is_protected) << p << " " << d.sddl;
      expect_owner_only(d.aces, false, p.string() + " " + d.sddl);
    }
  }
  if (!test::under_wine()) {
    const Dacl d = dacl_of(file);
    expect_owner_only(d.aces, true, file.string() + " " + d.sddl);
  }
}

TEST(PlatformFileSafety, RemoveFilesInRemovesOnlyWhatIsPicked) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directory(real);
  write_text(real / "a.msg", "a");
  write_text(real / "b.txt", "b");
  std::string err;
  ASSERT_TRUE(platform::remove_files_in(real, is_msg, &err)) << err;
  EXPECT_FALSE(fs::exists(real / "a.msg"));
  EXPECT_TRUE(fs::exists(real / "b.txt"));
  // Emptying the directory of its picked files must not take the directory itself along.
  EXPECT_EQ(platform::entry_kind(real), EntryKind::directory);
  EXPECT_EQ(platform::entry_kind(real / "b.txt"), EntryKind::regular);
  EXPECT_EQ(platform::entry_kind(real / "gone"), EntryKind::missing);
}

#endif

}  // namespace
}  // namespace zelk
