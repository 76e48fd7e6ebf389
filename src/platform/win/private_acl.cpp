#include "platform/win/private_acl.h"

#include <memory>

#include <aclapi.h>

namespace limpera::platform::win {
namespace {

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// This process's user and the system, as SIDs held in buffers of their own.
struct Principals {
  std::vector<unsigned char> userBuf, systemBuf;
  PSID user = nullptr, system = nullptr;
  bool Ok() const { return user && system; }
};

Principals principals() {
  Principals p;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    UniqueHandle owner(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    p.userBuf.resize(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, p.userBuf.data(), size, &size))
      p.user = reinterpret_cast<TOKEN_USER*>(p.userBuf.data())->User.Sid;
  }
  DWORD size = SECURITY_MAX_SID_SIZE;
  p.systemBuf.resize(size);
  if (::CreateWellKnownSid(WinLocalSystemSid, nullptr, p.systemBuf.data(), &size)) p.system = p.systemBuf.data();
  return p;
}

// The private list: full control for the user and the system, passed on to
// every folder and file inside.
std::expected<std::unique_ptr<void, LocalFreer>, std::string> privateAcl() {
  Principals who = principals();
  if (!who.Ok()) return std::unexpected(LastErrorText());
  EXPLICIT_ACCESS_W entries[2]{};
  PSID sids[2] = {who.user, who.system};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (DWORD rc = ::SetEntriesInAclW(2, entries, nullptr, &acl); rc != ERROR_SUCCESS)
    return std::unexpected(ErrorText(rc));
  return std::unique_ptr<void, LocalFreer>(acl);
}

}  // namespace

std::expected<FolderAccess, std::string> AccessOfDescriptor(PSECURITY_DESCRIPTOR sd) {
  const Principals who = principals();
  if (!who.Ok()) return std::unexpected(LastErrorText());
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision)) return std::unexpected(LastErrorText());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return std::unexpected(LastErrorText());
  // No list at all lets everyone in; an unprotected one takes the parent's.
  if (!present || !dacl || !(control & SE_DACL_PROTECTED)) return FolderAccess::Wider;
  ACL_SIZE_INFORMATION info{};
  if (!::GetAclInformation(dacl, &info, sizeof info, AclSizeInformation)) return std::unexpected(LastErrorText());
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::unexpected(LastErrorText());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // takes access away, never gives it
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return FolderAccess::Wider;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!::EqualSid(sid, who.user) && !::EqualSid(sid, who.system)) return FolderAccess::Wider;
  }
  return FolderAccess::Private;
}

std::expected<std::vector<unsigned char>, std::string> PrivateDescriptor() {
  auto acl = privateAcl();
  if (!acl) return std::unexpected(acl.error());
  SECURITY_DESCRIPTOR sd{};
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, static_cast<PACL>(acl->get()), FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return std::unexpected(LastErrorText());
  DWORD size = 0;
  ::MakeSelfRelativeSD(&sd, nullptr, &size);
  std::vector<unsigned char> out(size);
  if (size == 0 || !::MakeSelfRelativeSD(&sd, out.data(), &size)) return std::unexpected(LastErrorText());
  return out;
}

std::expected<FolderAccess, std::string> AccessOf(const std::filesystem::path& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(ErrorText(rc));
  std::unique_ptr<void, LocalFreer> owned(sd);
  return AccessOfDescriptor(sd);
}

// (Wine keeps no access lists: its files' security follows their Unix
// permission bits, whatever is set here, so only Windows shows the result.)
std::expected<void, std::string> MakePrivate(const std::filesystem::path& folder) {
  if (auto access = AccessOf(folder); access && *access == FolderAccess::Private) return {};
  auto acl = privateAcl();
  if (!acl) return std::unexpected(acl.error());
  // PROTECTED: the parent's entries (Administrators, other users of a
  // shared drive) stop applying here.
  std::wstring name = folder.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, static_cast<PACL>(acl->get()), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(ErrorText(rc));
  return {};
}

}  // namespace limpera::platform::win
