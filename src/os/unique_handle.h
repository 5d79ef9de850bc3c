// Sole owner of a Win32 handle: closes it, through the call table it was
// opened with, when it goes.
#pragma once

#include <memory>
#include <utility>

#include "os/win32_calls.h"

namespace tolvenar::os {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle, std::shared_ptr<const Win32Calls> calls = SystemCalls())
      : handle_(handle), calls_(std::move(calls)) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)),
        calls_(std::move(other.calls_)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
      calls_ = std::move(other.calls_);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE Get() const { return handle_; }
  // CreateFile reports failure with INVALID_HANDLE_VALUE, CreateEvent with null.
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

  // Closes now. False when the system reports an error; the handle is gone all
  // the same, so there is nothing to retry.
  bool Close() {
    if (!Valid()) return true;
    return calls_->CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != FALSE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::shared_ptr<const Win32Calls> calls_;
};

}  // namespace tolvenar::os
