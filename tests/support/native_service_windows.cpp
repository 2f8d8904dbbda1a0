// Starting the native (Linux) service from a test under Wine. Wine runs a Linux program that a
// Windows process starts, but gives back no process handle (it is no Windows process), so
// platform::Start, which reads every child's identity, rightly refuses it. And Wine hands such a
// program only standard streams that are system files or sockets (its pipes live inside Wine),
// so the service's input and output are one end of a loopback TCP connection; the end of the
// service is the end of that connection.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/paths.h"
#include "core/windows/wide.h"
#include "platform/process.h"
#include "support/native_service.h"

namespace kestrova::test::detail {

struct NativeLink {
  SOCKET socket = INVALID_SOCKET;
};

namespace {

std::runtime_error failed(const char* call) {
  return std::runtime_error(std::string("cannot start the fake service: ") + call + " failed (" +
                            std::to_string(::WSAGetLastError()) + ")");
}

struct ownedSocket {
  SOCKET s = INVALID_SOCKET;
  ~ownedSocket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  SOCKET release() { return std::exchange(s, INVALID_SOCKET); }
};

// Both ends of a fresh loopback connection; `ours` stays here, `theirs` goes to the service. The
// listener takes one connection, and only the one from `ours`.
void connectedPair(ownedSocket& ours, ownedSocket& theirs) {
  ownedSocket listener{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
  if (listener.s == INVALID_SOCKET) throw failed("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (::bind(listener.s, reinterpret_cast<sockaddr*>(&address), size) != 0) throw failed("bind");
  if (::listen(listener.s, 1) != 0) throw failed("listen");
  if (::getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &size) != 0) throw failed("getsockname");
  ours.s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (ours.s == INVALID_SOCKET) throw failed("socket");
  if (::connect(ours.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw failed("connect");
  sockaddr_in oursAddress{}, peer{};
  int oursSize = sizeof oursAddress, peerSize = sizeof peer;
  if (::getsockname(ours.s, reinterpret_cast<sockaddr*>(&oursAddress), &oursSize) != 0) throw failed("getsockname");
  theirs.s = ::accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &peerSize);
  if (theirs.s == INVALID_SOCKET) throw failed("accept");
  if (peer.sin_port != oursAddress.sin_port) throw std::runtime_error("cannot start the fake service: a stranger connected");
}

// The inherited environment with KESTROVA_BIN_DIR naming the service's own folder by its Linux
// path (the Windows preset's value names the Windows programs' folder), as an environment block.
std::wstring environmentWith(const std::wstring& binDir) {
  const std::wstring name = L"KESTROVA_BIN_DIR=";
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += std::wcslen(e) + 1) {
      const auto length = std::min(std::wcslen(e), name.size());
      if (::CompareStringOrdinal(e, static_cast<int>(length), name.data(), static_cast<int>(name.size()), TRUE) ==
          CSTR_EQUAL)
        continue;
      block += e;
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(env);
  }
  block += name + binDir;
  block += L'\0';
  block += L'\0';
  return block;
}

// The folder as the Linux side names it: Wine's drive Z: is the Linux root.
std::wstring linuxFolderOf(const std::filesystem::path& program) {
  std::wstring folder = core::WideFromUtf8(core::GenericUtf8Of(program.parent_path()));
  if (folder.size() > 2 && (folder[0] == L'Z' || folder[0] == L'z') && folder[1] == L':') folder.erase(0, 2);
  return folder;
}

}  // namespace

NativeLinkPtr StartNative(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Winsock stays started for the rest of the test program.
  static const bool winsock = [] {
    WSADATA wsa{};
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!winsock) throw failed("WSAStartup");
  ownedSocket ours, theirs;
  connectedPair(ours, theirs);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(theirs.s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = reinterpret_cast<HANDLE>(theirs.s);
  si.hStdOutput = reinterpret_cast<HANDLE>(theirs.s);
  // Wine leaves a Linux program its own errors stream, which is the test's.
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring commandLine = L"\"" + program.native() + L"\"";
  if (!args.empty()) commandLine += L" " + core::WideFromUtf8(platform::QuoteArguments(args));
  std::wstring environment = environmentWith(linuxFolderOf(program));
  // No CREATE_NO_WINDOW or DETACHED_PROCESS: Wine reads either as "another console" and gives
  // a Linux program the null device for its input and output then.
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &si, &pi))
    throw std::runtime_error("cannot start the fake service: CreateProcessW failed (" + std::to_string(::GetLastError()) + ")");
  // Wine gives neither for a Linux program; a Windows program would have both.
  if (pi.hThread != nullptr) ::CloseHandle(pi.hThread);
  if (pi.hProcess != nullptr) ::CloseHandle(pi.hProcess);
  return NativeLinkPtr(new NativeLink{ours.release()});
}

void NativeLinkEnd::operator()(NativeLink* link) const {
  ::shutdown(link->socket, SD_SEND);
  char buf[4096];
  while (::recv(link->socket, buf, sizeof buf, 0) > 0) {
  }
  ::closesocket(link->socket);
  delete link;
}

std::string ReadNative(NativeLink& link) {
  std::string buf(65536, '\0');
  const int n = ::recv(link.socket, buf.data(), static_cast<int>(buf.size()), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void WriteNative(NativeLink& link, std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(link.socket, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
    if (n <= 0) throw std::runtime_error("cannot talk to the fake service (" + std::to_string(::WSAGetLastError()) + ")");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kestrova::test::detail

namespace kestrova::test {

std::string NativePathOf(const std::filesystem::path& path) {
  // Wine's own export names the Linux file behind a Windows path.
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  const auto unixFileName = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixFileName == nullptr) throw std::runtime_error("not running under Wine: no Linux path for " + core::GenericUtf8Of(path));
  char* name = unixFileName(std::filesystem::absolute(path).c_str());
  if (name == nullptr) throw std::runtime_error("no Linux path for " + core::GenericUtf8Of(path));
  std::string result = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

}  // namespace kestrova::test
