// The page size and flash size of the identified chip; 0 and 0 while none is.
#pragma once

#include <cstdint>

namespace tolvenar::devices {

struct DeviceInfo;

class TargetMemory {
 public:
  void Clear() {
    pageSize_ = 0;
    flashSize_ = 0;
  }
  void Take(const DeviceInfo& device);

  std::uint8_t PageSize() const { return pageSize_; }
  std::uint32_t FlashSize() const { return flashSize_; }

 private:
  std::uint8_t pageSize_ = 0;
  std::uint32_t flashSize_ = 0;
};

}  // namespace tolvenar::devices
