// Serial lines ("COMn:", the USB serial link "USB1:", the display "LCD0:")
// and the two Bluetooth ports built on them: the Bluetooth serial driver and
// a Bluetooth UART module on serial unit 3.
#pragma once

#include <atomic>

#include "osal/osal_serial.h"
#include "osal/osal_types.h"
#include "qxPort/qxPort.h"

class CSerialPort : public CPort {
public:
    static constexpr uint32_t kReadBufferSize = 1000;

    CSerialPort();
    ~CSerialPort() override;

    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    bool Open(const char* name) override;
    bool IsReady() override;
    void Close() override;
    void Abort() override;
    void SetReadTimeout(uint32_t ms) override;
    void SetWriteTimeout(uint32_t ms) override;
    int WriteByte(uint8_t byte, bool verifyEcho = false) override;
    int WriteString(const char* text, bool verifyEcho = false) override;
    int Write(const uint8_t* buf, uint32_t len) override;
    int ReadByte() override;
    int ReadLine(char* buf, uint32_t capacity) override;
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    bool WaitForByte(int value) override;
    void SetRts(bool on, uint32_t delayMs = 0) override;
    bool SetPower(bool on) override;
    void SetInterfaceMode(uint8_t mode) override;
    void SetDtr(bool on) override;
    uint32_t GetModemStatus() override;
    void GetProperties(PortProperties* out) override;
    void SetBreak() override;
    void ClearBreak() override;
    bool Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* returned) override;
    void WaitTransmitDone() override;
    void Purge(uint32_t flags) override;
    bool IsCom0() override;
    bool IsUsbLink() override;
    int Read(uint8_t* buf, uint32_t max) override;
    void ReleaseLocalPort() override;
    void ClaimLocalPort() override;
    bool SetDuplex(uint8_t mode) override;

    // Closes and forgets the driver handle (clears the abort flag).
    virtual void CloseHandle();
    // One driver read: the byte count, 0 on a time-out, minus the platform
    // status on other errors.
    virtual int RawRead(uint8_t* buf, uint32_t len);

    // Handle open and not aborted (no pause when not).
    bool IsOpen() const;
    // Waits up to ms for input on any of the ports (bytes an earlier read
    // left in a port's buffer count): the index of a port that has some,
    // -1 after the time-out, -2 when none of them is open.
    static int WaitForInput(CSerialPort* const* ports, uint32_t count, uint32_t ms);

    uint8_t GetBaudCode() const { return baudCode_; }
    uint8_t GetDuplexMode() const { return duplex_; }
    // The read time-out last applied (after rounding).
    uint32_t GetReadTimeout() const { return readTimeout_.load(); }

    // Baud rate of a baud code (codes outside 0-7 count as 9600).
    static uint32_t BaudOf(uint8_t baudCode);
    // termios speed code of a baud code.
    static uint32_t BaudConstantOf(uint8_t baudCode);
    // Read time-out slot (ms per slot) and RS-485 turnaround wait of a code.
    static uint32_t ReadSlotOf(uint8_t baudCode);
    static uint32_t TurnaroundOf(uint8_t baudCode);
    // ms rounded up to whole read slots of the baud code, plus 1.
    static uint32_t RoundReadTimeout(uint8_t baudCode, uint32_t ms);
    // Write time-out for len bytes: 12000 / baud ms a byte plus readTimeout.
    static uint32_t WriteTimeoutFor(uint8_t baudCode, uint32_t len, uint32_t readTimeout);
    // Line-state record for the comm-app line settings (baud constant left
    // to the caller); flags that are not line settings keep their bits.
    static void ApplyLineSettings(_DCB* dcb, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                                  bool rtsControl);

protected:
    // Empties the read buffer and fills it from the driver: the count, -1
    // for a time-out, -2 for a failure.
    int Refill();
    bool IsNamed(const char* name);
    OSAL_DRIVER Handle() const { return device_.load(); }
    OSAL_HANDLE WaitObject() const { return wait_.load(); }
    // Read time-out used for refill waits (0 counts as 1 ms).
    uint32_t RefillWaitMs() const;

    // Copies buffered bytes out (safe against a Purge from another thread).
    uint32_t TakeBuffered(uint8_t* out, uint32_t max);
    void ClearBuffer();

    uint8_t readBuf_[kReadBufferSize];
    std::atomic<uint32_t> readPos_{0};
    std::atomic<uint32_t> fillCount_{0};
    std::atomic<OSAL_HANDLE> wait_{nullptr};
    std::atomic<OSAL_DRIVER> device_{nullptr};
    std::atomic<uint32_t> readTimeout_{0};
    uint8_t baudCode_ = 0;
    uint8_t duplex_ = 0;
    // Interface mode set on this handle since it was opened (-1: none yet).
    std::atomic<int> appliedMode_{-1};
};

// The platform's Bluetooth serial driver (device type 5 unit 0). The line is
// configured the first time it is used after each (re)connection of a peer.
class CBtSerialPort : public CSerialPort {
public:
    CBtSerialPort();

    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    bool Open(const char* name) override;
    // Writes "host/PIN" into name (capacity bytes) when given.
    bool OpenReport(char* name, uint32_t capacity) override;
    bool IsReady() override;
    void Close() override;
    void SetReadTimeout(uint32_t ms) override;
    void SetWriteTimeout(uint32_t ms) override;
    int Write(const uint8_t* buf, uint32_t len) override;
    int ReadByte() override;
    int ReadBlock(uint8_t* buf, uint32_t len) override;
    void SetRts(bool on, uint32_t delayMs = 0) override;
    bool SetPower(bool on) override;
    void SetInterfaceMode(uint8_t mode) override;
    void GetProperties(PortProperties* out) override;
    void SetBreak() override;
    void ClearBreak() override;
    bool Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* returned) override;
    void Purge(uint32_t flags) override;
    bool IsCom0() override;
    bool IsUsbLink() override;
    bool IsBluetoothUart() override;
    int Read(uint8_t* buf, uint32_t max) override;

    bool NeedsConfiguration() const { return needsConfig_.load() != 0; }
    const char* HostName() const { return hostName_; }
    const char* Pin() const { return pin_; }

private:
    void ApplyWriteTimeout(uint32_t ms);

    std::atomic<uint8_t> needsConfig_{1};
    char hostName_[32] = {0};
    char pin_[16] = {0};
    // Time-outs last given (the driver's own read wait; the write base).
    std::atomic<uint32_t> btReadTimeout_{1000};
    std::atomic<uint32_t> writeTimeout_{1000};
};

// A Bluetooth UART module on serial unit 3 ("COM3:"), whose name and PIN are
// programmed with a command sequence at every open. The port name is
// "name/PIN" (no '/': the default PIN).
class CBtwuPort : public CSerialPort {
public:
    CBtwuPort();
    ~CBtwuPort() override;

    bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits, uint8_t mode,
                   uint32_t timeoutMs) override;
    bool Open(const char* name) override;
    bool IsLinkUp() override;
    void Close() override;
    void SetRts(bool on, uint32_t delayMs = 0) override;
    void SetInterfaceMode(uint8_t mode) override;
    void SetDtr(bool on) override;
    void SetBreak() override;
    void ClearBreak() override;
    bool SetPower(bool on) override;
    bool IsCom0() override;
    bool IsUsbLink() override;
    bool IsBluetoothUart() override;

    // Module control line on (1) or off (0), then a 200 ms pause.
    void SetModuleLine(uint32_t value);
    bool IsModuleReady() const { return moduleReady_ != 0; }
    const char* ModuleName() const { return moduleName_; }
    const char* ModulePin() const { return modulePin_; }

private:
    bool InitModule(const char* name, const char* pin);
    bool Command(const uint8_t* bytes, uint32_t len);

    char moduleName_[32] = {0};
    char modulePin_[16] = {0};
    uint8_t moduleReady_ = 0;
};
