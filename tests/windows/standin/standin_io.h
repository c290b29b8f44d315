// What the test stand-ins share: the JSON-lines record, the environment and the control
// connection to the test's loopback server.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace standin::io {

inline std::string env(const char* name) {
  char value[1024];
  const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n && n < sizeof value ? std::string(value, n) : std::string();
}

// One JSON line per call and event, each with the calling thread's id, appended to a file.
struct Record {
  std::mutex lock;
  HANDLE file = INVALID_HANDLE_VALUE;

  void open(const std::wstring& path) {
    std::lock_guard guard(lock);
    if (path.empty() || file != INVALID_HANDLE_VALUE) return;
    file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  void write(nlohmann::json line) {
    std::lock_guard guard(lock);
    if (file == INVALID_HANDLE_VALUE) return;
    line["thread"] = GetCurrentThreadId();
    const std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    DWORD written = 0;
    WriteFile(file, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  }
};

// A connection to the test's control server on the loopback port; INVALID_SOCKET (with the
// error in WSAGetLastError) when it cannot be made.
inline SOCKET connectLoopback(const std::string& port) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

// The next line from s, read through buffer; false once the connection has ended.
inline bool readLine(SOCKET s, std::string& buffer, std::string& line) {
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    char chunk[4096];
    const int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace standin::io
