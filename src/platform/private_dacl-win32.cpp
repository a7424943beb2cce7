// The owner-only DACL of the directories zelk creates on Windows. Without
// one, CreateDirectoryW inherits the parent's ACL, which below C:\ or a
// shared profile lets other local users in.
#include "platform/platform.h"
#include "platform/win32_internal.h"

namespace zelk::platform::win32 {

PrivateDirectorySecurity::PrivateDirectorySecurity() {
  auto user = token_user(::GetCurrentProcess());
  if (!user) {
    error_ = ::GetLastError() ? ::GetLastError() : ERROR_ACCESS_DENIED;
    return;
  }
  user_ = std::move(*user);
  PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
  DWORD size = sizeof system_;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size)) {
    error_ = ::GetLastError();
    return;
  }
  size = sizeof admins_;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_,
                            &size)) {
    error_ = ::GetLastError();
    return;
  }
  const PSID sids[] = {user_sid, system_, admins_};
  DWORD acl_size = sizeof(ACL);
  for (PSID sid : sids) {
    acl_size +=
        sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  }
  acl_.resize(acl_size);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) {
    error_ = ::GetLastError();
    return;
  }
  for (PSID sid : sids) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION,
                                 OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 FILE_ALL_ACCESS, sid)) {
      error_ = ::GetLastError();
      return;
    }
  }
  // Protected: the parent's inheritable entries are not added on creation.
  if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED)) {
    error_ = ::GetLastError();
    return;
  }
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
}

}  // namespace zelk::platform::win32
