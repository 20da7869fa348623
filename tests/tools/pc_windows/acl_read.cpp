// Reads a file's access list back under Windows (or Wine) and prints one
// JSON line: whether the list is protected from inheritance, its entries
// (SID, allowed or denied, the access mask, the inheritance flags), and the
// current user's SID, so that a test can check "the user alone".
//
//   acl_read.exe PATH
// windows.h first: the headers after it build on its types.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = utf8(text);
  LocalFree(text);
  return out;
}

std::string current_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  char buffer[512];
  DWORD length = 0;
  std::string out = "?";
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
    out = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  CloseHandle(token);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: acl_read PATH\n");
    return 2;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (got != ERROR_SUCCESS) {
    std::printf("{\"error\":%lu}\n", got);
    return 1;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  std::string line = "{\"protected\":";
  line += (control & SE_DACL_PROTECTED) ? "true" : "false";
  line += ",\"user\":\"" + current_user() + "\",\"entries\":[";
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      const auto* header = static_cast<ACE_HEADER*>(entry);
      std::string kind = "other";
      PSID sid = nullptr;
      ACCESS_MASK mask = 0;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        kind = "allow";
        sid = &allowed->SidStart;
        mask = allowed->Mask;
      } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        auto* denied = static_cast<ACCESS_DENIED_ACE*>(entry);
        kind = "deny";
        sid = &denied->SidStart;
        mask = denied->Mask;
      }
      if (i > 0) line += ",";
      char numbers[64];
      std::snprintf(numbers, sizeof numbers, "\"mask\":%lu,\"flags\":%u", mask,
                    static_cast<unsigned>(header->AceFlags));
      line += "{\"type\":\"" + kind + "\",\"sid\":\"" + (sid ? sid_text(sid) : "") + "\"," +
              numbers + "}";
    }
  } else {
    line += "null";
  }
  line += "]}\n";
  std::fputs(line.c_str(), stdout);
  LocalFree(descriptor);
  return 0;
}
