// Serial lines: "COMn:" (type 3), "USBn:" (type 28), and line control on the
// opened device (termios underneath).
//
// Serial map: a device name maps to a tty path through, in this order,
//   1. OSAL_serialMapSet (in-process, for tests),
//   2. env QX_SERIAL_MAP  ("COM1:=/dev/pts/3,COM2:=/dev/ttyUSB0"),
//   3. the file ROOT/dev/serial.map (lines "COM1: /dev/pts/3", '#' comments).
// A name without an entry does not open.
//
// Line state a pty cannot carry (RTS, DTR, line power, RS-232/485/422 mode,
// duplex, claim) is kept by the device and written to
// ROOT/dev/serial/<NAME>.state on every change (lines "key=value"), where
// tests read it. OSAL_serialGetSimState gives the same in process.
#pragma once

#include <cstdint>
#include <string>

#include "osal/osal_types.h"

// Line-state record (28 bytes).
struct _DCB {
  uint32_t DCBlength;   // 28
  uint32_t BaudRate;    // termios speed code (B9600 = 13, B57600 = 4097, ...)
  uint32_t flags;       // bit 0 binary, 1 parity check, 2 CTS flow, 3 DSR flow,
                        // 4-5 DTR control, 6 DSR sensitivity, 7 TX continue on
                        // XOFF, 8 XON/XOFF out, 9 XON/XOFF in, 10 error char,
                        // 11 discard NUL, 12-13 RTS control, 14 abort on error
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;     // 5..8
  uint8_t Parity;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t StopBits;     // 0 one, 1 one and a half, 2 two
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};
static_assert(sizeof(_DCB) == 28, "line-state record is 28 bytes");

constexpr uint8_t OSAL_NOPARITY = 0;
constexpr uint8_t OSAL_ODDPARITY = 1;
constexpr uint8_t OSAL_EVENPARITY = 2;
constexpr uint8_t OSAL_ONESTOPBIT = 0;
constexpr uint8_t OSAL_TWOSTOPBITS = 2;

// Read and write time-outs in ms (20 bytes). A read returns when the
// interval between bytes exceeds ReadIntervalTimeout or when the total
// (multiplier x bytes + constant) has passed. Interval and multiplier both
// 0xFFFFFFFF: return as soon as at least one byte is there, else wait up to
// the constant.
struct _COMMTIMEOUTS {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(_COMMTIMEOUTS) == 20, "time-out record is 20 bytes");

// Escape functions (OSAL_serialEscape).
enum : uint32_t {
  OSAL_SETRTS = 3,
  OSAL_CLRRTS = 4,
  OSAL_SETDTR = 5,
  OSAL_CLRDTR = 6,
};
// Modem status bits (OSAL_serialGetModemStatus).
enum : uint32_t {
  OSAL_MS_CTS_ON = 0x10,
  OSAL_MS_DSR_ON = 0x20,
  OSAL_MS_RING_ON = 0x40,
  OSAL_MS_RLSD_ON = 0x80,
};
// Purge flags (OSAL_serialPurge).
enum : uint32_t {
  OSAL_PURGE_TXABORT = 1,
  OSAL_PURGE_RXABORT = 2,
  OSAL_PURGE_TXCLEAR = 4,
  OSAL_PURGE_RXCLEAR = 8,
};
// Driver control codes of serial lines (OSAL_ioctl).
enum : uint32_t {
  OSAL_IOCTL_SER_POWER_ON = 20,
  OSAL_IOCTL_SER_POWER_OFF = 21,
  OSAL_IOCTL_SER_RS232 = 22,
  OSAL_IOCTL_SER_RS422 = 23,
  OSAL_IOCTL_SER_RS485 = 24,
  OSAL_IOCTL_SER_WAIT_TX_EMPTY = 25,
  OSAL_IOCTL_SER_DUPLEX_1 = 28,
  OSAL_IOCTL_SER_DUPLEX_0 = 29,
  OSAL_IOCTL_SER_PROPERTIES = 39,   // 28-byte properties record out
  OSAL_IOCTL_SER_CLAIM = 50,
  OSAL_IOCTL_SER_RELEASE = 51,
  OSAL_IOCTL_SER_SERVICE_LINK = 41, // local service link: u32 out, 0 cable pulled
  OSAL_IOCTL_SER_USB_LINK = 42,     // USB link: u32 out, bit 7 connected
  OSAL_IOCTL_SER_STATUS = 60,       // 1 status byte out
  OSAL_IOCTL_SER_ABORT = 940,       // ends a blocking read or wait
};

int OSAL_serialGetState(OSAL_DRIVER device, _DCB* state);
// Applies baud, data bits, parity, stop bits and flow flags to the tty.
int OSAL_serialSetState(OSAL_DRIVER device, const _DCB* state);
int OSAL_serialGetTimeouts(OSAL_DRIVER device, _COMMTIMEOUTS* timeouts);
int OSAL_serialSetTimeouts(OSAL_DRIVER device, const _COMMTIMEOUTS* timeouts);
// Queue sizes are recorded only (the kernel keeps its own buffers).
int OSAL_serialSetupQueues(OSAL_DRIVER device, uint32_t inSize, uint32_t outSize);
int OSAL_serialEscape(OSAL_DRIVER device, uint32_t function);
int OSAL_serialGetModemStatus(OSAL_DRIVER device, uint32_t* status);
int OSAL_serialSetBreak(OSAL_DRIVER device, bool on);
int OSAL_serialPurge(OSAL_DRIVER device, uint32_t flags);

// termios speed code of a baud rate (0 when not supported) and back.
uint32_t OSAL_baudToCode(uint32_t baud);
uint32_t OSAL_codeToBaud(uint32_t code);

// Serial map (see above). path empty removes the in-process entry.
void OSAL_serialMapSet(const char* name, const char* path);
void OSAL_serialMapClear();
// Host tty path of a name ("COM1:"), "" when it has none.
std::string OSAL_serialMapLookup(const char* name);

// State kept for lines a pty cannot carry.
struct OSAL_SerialSimState {
  bool rts = false;
  bool dtr = false;
  bool power = true;
  uint32_t mode = 0;       // 0 RS-232, 1 RS-485, 2 RS-422
  uint32_t duplex = 0;
  bool claimed = false;
  bool breakOn = false;
  uint32_t baud = 0;       // applied baud rate
  uint8_t dataBits = 8;
  uint8_t parity = 0;      // _DCB parity value
  uint8_t stopBits = 0;    // _DCB stop-bit value
};
int OSAL_serialGetSimState(OSAL_DRIVER device, OSAL_SerialSimState* out);
