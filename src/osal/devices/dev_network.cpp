// The network side of the simulated platform (osal_netdev.h):
//   type 4 unit 0        ROOT/dev/network/    the network device (Ethernet port 1, host name)
//   type 55 units 1, 2   ROOT/dev/switch1/, switch2/   switch ports A and B
//   type 56 unit 1       ROOT/dev/net56/
//   type 57 units 1, 2   ROOT/dev/net57-1/, net57-2/
//   type 61 unit 0       ROOT/dev/net61/
//   type 51 unit 0       ROOT/dev/wifi/       the WiFi radio (also an interface)
//   type 51 unit 1       ROOT/dev/wifi/diag/  WiFi diagnostics records
//   type 53 unit 0       ROOT/dev/datacollector/   the data collector switch
// Value files are named after their get code ("v388"), a few after what
// they hold (link, mac, usage, counters, state, ap_key); docs/system-app.md
// lists them. Interface knobs:
//   link      link state (401), default 1
//   usage     the 40-byte usage record (408): ten words; a text that is not
//             a word list ("fail") makes the control fail (answers 1)
//   counters  the 35 u64 counters of a switch port (409)
// The host name (395 with a text) goes to ROOT/dev/network/hostname, which
// OSAL_gethostname reads; the record shows the command a board would run.
#include <cstdio>
#include <iterator>

#include "osal/devices/dev_values.h"
#include "osal/osal_netdev.h"
#include "osal/osal_root.h"
#include "osal/osal_socket.h"

namespace osal {
namespace {

constexpr uint32_t kUsageWords = 10;
constexpr uint32_t kCounterWords = 35;

const ValueCode kInterfaceValues[] = {
    {401, 0, ValueKind::Number, "link", "1"},
    {402, 0, ValueKind::Number, "v402", "1"},
    {403, 0, ValueKind::Text, "mac", ""},
    {405, 0, ValueKind::Number, "v405", "0"},
    {412, 0, ValueKind::Number, "v412", "0"},
    {413, 0, ValueKind::Number, "v413", "0"},
    {0, 410, ValueKind::Number, "v410", nullptr},
    {0, 411, ValueKind::Number, "v411", nullptr},
    {415, 0, ValueKind::Text, "v415", ""},
    {416, 0, ValueKind::Text, "v416", ""},
    {418, 417, ValueKind::Number, "v418", "0"},
    {380, 389, ValueKind::Number, "v380", "0"},
    {382, 393, ValueKind::Number, "v382", "0"},
    {388, 390, ValueKind::Text, "v388", ""},
    {384, 391, ValueKind::Text, "v384", ""},
    {385, 394, ValueKind::Text, "v385", ""},
    {387, 398, ValueKind::Text, "v387", ""},
    {386, 397, ValueKind::Text, "v386", ""},
};

const ValueCode kWifiValues[] = {
    {1201, 1200, ValueKind::Number, "state", "0"},
    {1204, 0, ValueKind::Number, "v1204", "0"},
    {1093, 1092, ValueKind::Number, "v1093", "0"},
    {1063, 1062, ValueKind::Number, "v1063", "0"},
    {1065, 1064, ValueKind::Number, "v1065", "0"},
    {1067, 1066, ValueKind::Number, "v1067", "0"},
    {1069, 1068, ValueKind::Number, "v1069", "0"},
    {1071, 1070, ValueKind::Number, "v1071", "0"},
    {1073, 1072, ValueKind::Number, "v1073", "0"},
    {1075, 1074, ValueKind::Number, "v1075", "0"},
    {1083, 1082, ValueKind::Number, "v1083", "0"},
    {1085, 1084, ValueKind::Number, "v1085", "0"},
    {1111, 1110, ValueKind::Number, "v1111", "0"},
    {1150, 0, ValueKind::Number, "v1150", "0"},
    {1322, 0, ValueKind::Number, "v1322", "0"},
    {1061, 0, ValueKind::Text, "v1061", ""},
    {1079, 1078, ValueKind::Text, "v1079", ""},
    {1081, 1080, ValueKind::Text, "v1081", ""},
    {1101, 1100, ValueKind::Text, "v1101", ""},
    {1103, 1102, ValueKind::MaskedText, "client_key", ""},
    {1105, 1104, ValueKind::Text, "v1105", ""},
    {1107, 1106, ValueKind::Text, "v1107", ""},
    {1109, 1108, ValueKind::Text, "v1109", ""},
    // The access-point key: read only by the key check of the System app.
    {1077, 1076, ValueKind::SecretText, "ap_key", nullptr},
};

const ValueCode kCollectorValues[] = {
    {1020, 1021, ValueKind::Number, "enabled", "0"},
    {1022, 0, ValueKind::Number, "v1022", "0"},
    {1023, 1024, ValueKind::Number, "option", "0"},
    {1025, 0, ValueKind::Number, "v1025", "0"},
};

bool isWifiAction(uint32_t code) {
  switch (code) {
    case 1086: case 1087: case 1088: case 1090: case 1151: case 1152: case 1202: case 1203: case 1207:
      return true;
    default:
      return false;
  }
}

// Ten (or 35) words of a knob, little-endian u32 (or u64); a missing knob
// answers zeros.
int answerWords(const std::string& devicePath, uint32_t words, uint32_t width, void* out, uint32_t outLen,
                uint32_t* ret) {
  if (!out || outLen < words * width) return OSAL_ERR_INVAL;
  uint64_t w[kCounterWords] = {};
  std::string text;
  if (OSAL_devKnob(devicePath.c_str(), &text)) {
    size_t n = 0;
    if (!OSAL_parseWordList(text, w, words, &n)) return OSAL_ERROR;
    for (size_t i = 0; width == 4 && i < n; ++i)
      if (w[i] > 0xFFFFFFFFu) return OSAL_ERROR;
  }
  auto* b = static_cast<uint8_t*>(out);
  for (uint32_t i = 0; i < words; ++i)
    for (uint32_t k = 0; k < width; ++k) b[i * width + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  if (ret) *ret = words * width;
  return OSAL_OK;
}

class InterfaceDevice : public ValueDevice {
 public:
  InterfaceDevice(std::string folder, bool network)
      : ValueDevice(std::move(folder), kInterfaceValues, std::size(kInterfaceValues)), network_(network) {}

 protected:
  int other(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    if (ret) *ret = 0;
    const auto* b = static_cast<const uint8_t*>(in);
    switch (code) {
      case 399:
      case 400: {
        // On (399) or off (400) of the interface the byte selects: a bit of v402.
        if (!in || inLen < 1 || b[0] > 7) return OSAL_ERR_INVAL;
        uint32_t mask = 0;
        readNumber("v402", "1", &mask);
        mask = code == 399 ? (mask | (1u << b[0])) : (mask & ~(1u << b[0]));
        if (!OSAL_devWriteFile(file("v402").c_str(), std::to_string(mask) + "\n")) return OSAL_ERR_IO;
        record("set " + std::to_string(code) + " v402 " + std::to_string(mask));
        return OSAL_OK;
      }
      case 404:
      case 414:
      case 1300:
        return action(code, in, inLen);
      case 408:
        return answerWords(file("usage"), kUsageWords, 4, out, outLen, ret);
      case 409:
        return answerWords(file("counters"), kCounterWords, 8, out, outLen, ret);
      case 3: {
        if (!in || inLen < 1) return OSAL_ERR_INVAL;
        std::string text;
        readText(("v3-" + std::to_string(b[0])).c_str(), "", &text);
        return answerText(text, out, outLen, ret);
      }
      case 395:
        if (!network_) return OSAL_ERROR;
        return setHostName(in, inLen);
      case 396: {
        if (!network_) return OSAL_ERROR;
        char name[65] = {};
        if (OSAL_gethostname(name, sizeof name) != OSAL_OK) return OSAL_ERROR;
        return answerText(name, out, outLen, ret);
      }
      default:
        return wifiOther(code, in, inLen, out, outLen, ret);
    }
  }
  virtual int wifiOther(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) { return OSAL_ERROR; }

 private:
  int setHostName(const void* in, uint32_t inLen) {
    if (!in || inLen == 0) {
      // The name is not forgotten: the board keeps it across starts.
      record("do 395 - (clear)");
      return OSAL_OK;
    }
    const auto* s = static_cast<const char*>(in);
    size_t n = 0;
    while (n < inLen && s[n] != 0) ++n;
    const std::vector<std::string> argv = OSAL_hostNameCommand(s, n);
    if (argv.empty()) {
      record("refused 395 (not a host name)");
      return OSAL_ERR_INVAL;
    }
    if (!OSAL_devWriteFile("network/hostname", argv.back() + "\n")) return OSAL_ERR_IO;
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    record("set 395 hostname " + argv.back() + " (command, not run: " + command + ")");
    return OSAL_OK;
  }

  bool network_;
};

class WifiDevice : public InterfaceDevice {
 public:
  WifiDevice() : InterfaceDevice("wifi", false), wifi_("wifi", kWifiValues, std::size(kWifiValues)) {}

 protected:
  int wifiOther(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* ret) override {
    if (isWifiAction(code)) return action(code, in, inLen);
    return wifi_.ioctl(code, in, inLen, out, outLen, ret);
  }

 private:
  ValueDevice wifi_;
};

// Records of the WiFi diagnostics: binary knob files, answered zero-padded.
class WifiDiagDevice : public OSAL_Device {
 public:
  int ioctl(uint32_t code, const void*, uint32_t, void* out, uint32_t outLen, uint32_t* ret) override {
    if (ret) *ret = 0;
    switch (code) {
      case 1208: return answerRecordFile("wifi/diag/info.bin", out, outLen, ret);
      case 1153: return answerRecordFile("wifi/diag/scan.bin", out, outLen, ret);
      case 1089: return answerRecordFile("wifi/diag/station.bin", out, outLen, ret);
      case 1154: return answerRecordFile("wifi/diag/link.bin", out, outLen, ret);
      default: return OSAL_ERROR;
    }
  }
};

std::unique_ptr<OSAL_Device> refuse() {
  OSAL_setErrno(OSAL_ERR_NOENT);
  return nullptr;
}

}  // namespace

std::unique_ptr<OSAL_Device> makeNetworkDevice(uint32_t type, uint32_t unit) {
  switch (type) {
    case OSAL_DEV_NETWORK:
      return unit == 0 ? std::make_unique<InterfaceDevice>("network", true) : refuse();
    case OSAL_DEV_SWITCHPORT:
      return unit == 1 || unit == 2 ? std::make_unique<InterfaceDevice>("switch" + std::to_string(unit), false)
                                    : refuse();
    case OSAL_DEV_NET56:
      return unit == 1 ? std::make_unique<InterfaceDevice>("net56", false) : refuse();
    case OSAL_DEV_NET57:
      return unit == 1 || unit == 2 ? std::make_unique<InterfaceDevice>("net57-" + std::to_string(unit), false)
                                    : refuse();
    case OSAL_DEV_NET61:
      return unit == 0 ? std::make_unique<InterfaceDevice>("net61", false) : refuse();
    default:
      return refuse();
  }
}

std::unique_ptr<OSAL_Device> makeWifiDevice(uint32_t, uint32_t unit) {
  if (unit == 0) return std::make_unique<WifiDevice>();
  if (unit == 1) return std::make_unique<WifiDiagDevice>();
  return refuse();
}

std::unique_ptr<OSAL_Device> makeDataCollectorDevice(uint32_t, uint32_t unit) {
  if (unit != 0) return refuse();
  return std::make_unique<ValueDevice>("datacollector", kCollectorValues, std::size(kCollectorValues));
}

}  // namespace osal
