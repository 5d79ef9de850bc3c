// The Win32 calls that the Windows backends (the serial port and the image
// files) make, in one table. The defaults are the real ones; tests put their
// own in place to record the calls and to inject failing, stalled or late ones.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

namespace tolvenar::os {

struct Win32Calls {
  // The serial port.
  std::function<HANDLE(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)>
      CreateFileA = ::CreateFileA;
  std::function<BOOL(HANDLE, LPDCB)> GetCommState = ::GetCommState;
  std::function<BOOL(HANDLE, LPDCB)> SetCommState = ::SetCommState;
  std::function<BOOL(HANDLE, DWORD, DWORD)> SetupComm = ::SetupComm;
  std::function<BOOL(HANDLE, LPCOMMTIMEOUTS)> SetCommTimeouts = ::SetCommTimeouts;
  std::function<BOOL(HANDLE, DWORD)> SetCommMask = ::SetCommMask;
  std::function<BOOL(HANDLE, DWORD)> PurgeComm = ::PurgeComm;
  std::function<BOOL(HANDLE, LPDWORD, LPOVERLAPPED)> WaitCommEvent = ::WaitCommEvent;

  // Reading, writing and overlapped operations that end within a bound.
  std::function<BOOL(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)> WriteFile = ::WriteFile;
  std::function<BOOL(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)> ReadFile = ::ReadFile;
  std::function<HANDLE(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)> CreateEventA = ::CreateEventA;
  std::function<DWORD(HANDLE, DWORD)> WaitForSingleObject = ::WaitForSingleObject;
  std::function<BOOL(HANDLE, LPOVERLAPPED)> CancelIoEx = ::CancelIoEx;
  std::function<BOOL(HANDLE, LPOVERLAPPED, LPDWORD, BOOL)> GetOverlappedResult =
      ::GetOverlappedResult;
  std::function<BOOL(HANDLE)> CloseHandle = ::CloseHandle;
  // Why the last call of this thread failed; a fake call sets it with SetLastError.
  std::function<DWORD()> GetLastError = ::GetLastError;

  // Image files.
  std::function<HANDLE(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)>
      CreateFileW = ::CreateFileW;
  std::function<DWORD(LPCWSTR, DWORD, LPWSTR, LPWSTR*)> GetFullPathNameW = ::GetFullPathNameW;
  std::function<DWORD(HANDLE, LPWSTR, DWORD, DWORD)> GetFinalPathNameByHandleW =
      ::GetFinalPathNameByHandleW;
  std::function<DWORD(HANDLE)> GetFileType = ::GetFileType;
  std::function<BOOL(HANDLE, LPBY_HANDLE_FILE_INFORMATION)> GetFileInformationByHandle =
      ::GetFileInformationByHandle;
  std::function<BOOL(HANDLE)> FlushFileBuffers = ::FlushFileBuffers;
  std::function<BOOL(LPCWSTR, LPCWSTR, DWORD)> MoveFileExW = ::MoveFileExW;
  std::function<BOOL(LPCWSTR)> DeleteFileW = ::DeleteFileW;
};

// The machine's own calls, shared by every backend that is not given others.
inline std::shared_ptr<const Win32Calls> SystemCalls() {
  static const auto calls = std::make_shared<const Win32Calls>();
  return calls;
}

}  // namespace tolvenar::os
