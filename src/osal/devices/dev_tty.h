// What the serial-line devices ("COMn:", "USBn:", "BTn:") have in common:
// a raw host tty found through the serial map, an abort pipe that ends a
// blocked read or write, and the wait object over both.
#pragma once

#include <cstdint>
#include <string>

#include "osal/osal_device.h"
#include "osal/osal_internal.h"

namespace osal {

class TtyDevice : public OSAL_Device {
 public:
  TtyDevice(std::string name, int fd, int abortR, int abortW);
  ~TtyDevice() override;

  OSAL_HANDLE waitObject() override { return &wait_; }

 protected:
  // Writes all of data, waiting for room up to timeoutMs in total or until
  // an abort; OSAL_TIMEOUT when not all of it went out (*n says how much).
  int writeWithin(const void* data, uint32_t len, uint32_t* n, uint64_t timeoutMs);
  // Ends a read or write blocked on the line.
  void abortNow();
  // The device name without its colon ("COM1"), for files under ROOT/dev.
  std::string fileName() const;

  const std::string name_;
  const int fd_, abortR_, abortW_;

 private:
  FdWaitObj wait_;
};

// Opens the tty the serial map gives for name in raw mode, and an abort pipe.
// False, with the platform errno set, when the name is not mapped or an open
// fails.
bool openTtyLine(const std::string& name, int* fd, int abortPipe[2]);

}  // namespace osal
