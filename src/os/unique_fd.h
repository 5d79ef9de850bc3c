// Sole owner of a file descriptor: closes it, through the system-call table it
// was opened with, when it goes.
#pragma once

#include <memory>
#include <utility>

#include "os/posix_calls.h"

namespace tolvenar::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd, std::shared_ptr<const PosixCalls> calls = SystemCalls())
      : fd_(fd), calls_(std::move(calls)) {}
  ~UniqueFd() { Close(); }
  UniqueFd(UniqueFd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), calls_(std::move(other.calls_)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
      calls_ = std::move(other.calls_);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Closes now. False when the system reports an error; the descriptor is gone
  // all the same (Linux releases it in any case), so there is nothing to retry.
  bool Close() {
    if (fd_ < 0) return true;
    return calls_->close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
  std::shared_ptr<const PosixCalls> calls_;
};

}  // namespace tolvenar::os
