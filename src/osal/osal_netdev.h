// The network side of the simulated platform: network interfaces (type 4
// and the switch-port and extra interface types 55, 56, 57, 61), WiFi
// (type 51: unit 0 the radio, unit 1 its diagnostics) and the data
// collector switch (type 53). The device classes are in osal/devices/.
//
// Every one is a value device: a get code answers a value file under
// ROOT/dev/<folder>/ (a knob a test or an operator may write), a set code
// writes that file, and every set and every action code is recorded as one
// line of ROOT/dev/<folder>/<folder>.log. Nothing reaches the host: no
// interface, radio, host name or service of the workstation is touched.
//
// The checks below are what the devices apply to what they are given; they
// are public so that the System app and the tests can name the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  OSAL_DEV_WIFI = 51,            // unit 0 the radio, unit 1 its diagnostics
  OSAL_DEV_DATACOLLECTOR = 53,
  OSAL_DEV_SWITCHPORT = 55,      // units 1, 2
  OSAL_DEV_NET56 = 56,           // unit 1
  OSAL_DEV_NET57 = 57,           // units 1, 2
  OSAL_DEV_NET61 = 61,           // unit 0
};

// A text a device stores: at most 64 bytes, printable ASCII (0x20..0x7E).
// Such a text fits one line of a value file and of a record.
bool OSAL_validValueText(const char* text, size_t length);

// A host name the network device takes: 1..63 characters of letters,
// digits, '-' and '.', in labels that neither start nor end with '-' and
// are not empty.
bool OSAL_validHostName(const char* text, size_t length);

// The command a board would run to apply a host name: a fixed program and
// the validated name as its only argument, no shell. Empty when the name
// is not valid. The simulated device records it and never runs it.
std::vector<std::string> OSAL_hostNameCommand(const char* name, size_t length);

// Numbers of a knob text: blank-separated decimal or 0x-hex words, each
// within 64 bits. Stores at most max words; false when the text holds
// anything else (then the device answers a failure).
bool OSAL_parseWordList(const std::string& text, uint64_t* out, size_t max, size_t* count);

// Wrong WiFi keys are refused: a WPA passphrase of 8..63 printable ASCII
// characters.
bool OSAL_validWifiKey(const char* text, size_t length);
