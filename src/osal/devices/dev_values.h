// Value devices: a table of control codes, each pair a get code that answers
// a value file ROOT/dev/<folder>/<name> and a set code that writes it.
// Numbers are kept as decimal text and answered in the width the caller
// asks (1, 2 or 4 bytes, little-endian); texts as one line. Sets and
// actions are recorded in ROOT/dev/<folder>/<folder>.log, each line with a
// sequence number that runs across all these devices (and the service
// control), so a test can tell the order of requests to different devices.
#pragma once

#include <cstdint>
#include <string>

#include "osal/devices/dev_common.h"

namespace osal {

// SecretText is answered to the caller (the System app compares it and
// never serves it); MaskedText answers "********" once set. Neither is
// ever recorded in the clear.
enum class ValueKind : uint8_t { Number, Text, SecretText, MaskedText };

struct ValueCode {
  uint32_t get;     // 0: set only
  uint32_t set;     // 0: read only
  ValueKind kind;
  const char* name;
  const char* def;  // answered while the file is missing; null: the get fails
};

// A line "#<seq> <text>" in ROOT/dev/<log> (time-stamped by OSAL_devRecord).
void netRecord(const std::string& log, const std::string& text);

// Waits while the knob ROOT/dev/<devicePath> exists, at most 10 s: a test
// holds a request there to see what the caller does meanwhile.
void holdWhile(const std::string& devicePath);

// The input bytes as hex ("-" for none), for the record of an action.
std::string hexBytes(const void* in, uint32_t inLen);

class ValueDevice : public OSAL_Device {
 public:
  ValueDevice(std::string folder, const ValueCode* codes, size_t count)
      : folder_(std::move(folder)), codes_(codes), count_(count) {}

  int ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
            uint32_t* ret) override;

 protected:
  // Codes of the device beyond its table; OSAL_ERROR for an unknown one.
  virtual int other(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                    uint32_t* ret);
  // Device path of a file of this device ("network/usage").
  std::string file(const char* name) const { return folder_ + "/" + name; }
  void record(const std::string& text) const { netRecord(folder_ + "/" + logName() + ".log", text); }
  std::string logName() const { return folder_.substr(folder_.rfind('/') + 1); }
  // An action: recorded with its input bytes; answers once the knob
  // <folder>/hold is gone (at most 10 s).
  int action(uint32_t code, const void* in, uint32_t inLen) const;

  // Number and text values by name.
  bool readNumber(const char* name, const char* def, uint32_t* v) const;
  bool readText(const char* name, const char* def, std::string* v, bool raw = false) const;

  std::string folder_;

 private:
  const ValueCode* codes_;
  size_t count_;
};

// A binary record knob: the file's bytes (at most outLen), zero-padded to
// outLen; OSAL_ERROR when the file is missing.
int answerRecordFile(const std::string& devicePath, void* out, uint32_t outLen, uint32_t* ret);
// A number answered in outLen bytes (1, 2 or 4).
int answerNumber(uint32_t v, void* out, uint32_t outLen, uint32_t* ret);

}  // namespace osal
