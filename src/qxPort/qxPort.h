// The byte-stream port every protocol talks through, and the two small
// shared helpers of the port unit (a process-wide counting lock with
// held-time statistics, and a guarded ring of received bytes).
//
// Conventions every port keeps:
//  - nothing throws and no call waits longer than the port's time-outs;
//  - ReadByte answers the byte, -1 for a time-out or -2 for a failure;
//    ReadBlock answers the bytes it got (a short count means time-out or
//    failure), Read answers at once with what is there;
//  - output may be collected by the port until SetRts(false) or Purge;
//  - GetConnectionId names the peer the port is talking to now. It changes
//    whenever the bytes may come from another peer (a new TCP connection, a
//    server port handing over another client, a reopened line), and is 0
//    when there is none, so a protocol that keeps per-connection state
//    (partial frames, access level) compares it after each read and starts
//    afresh when it differs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "osal/osal_types.h"
#include "qxCommon/NVX_String.h"
#include "qxCommon/jxArray.h"

// Port kind codes, also kept in the communication app's settings.
enum PortType : uint8_t {
    PortTypeSerial = 0,       // CSerialPort
    PortTypeTcpClient = 1,    // CTcpPort
    PortTypeTcpServer = 2,    // CServerPort
    PortTypeCim = 5,          // CCimPort, serial channel of a communication interface module
    PortTypeBtUart = 6,       // CBtwuPort, Bluetooth UART module
    PortTypeBtServer = 7,     // CBtServerPort, Bluetooth RFCOMM server
    PortTypeBtSerial = 8,     // CBtSerialPort, Bluetooth serial driver
    PortTypeNone = 255,       // not stored yet
};

// Seven counters of a port. TCP ports: word 0 bytes received, word 1 bytes
// sent, word 2 successful receive and send calls; serial ports: the
// driver's record.
struct PortProperties {
    uint32_t word[7];
};
static_assert(sizeof(PortProperties) == 28, "port properties are seven u32 words");

// Purge bits, as the platform's.
constexpr uint32_t kPurgeTxClear = 4;
constexpr uint32_t kPurgeRxClear = 8;

class CPort {
public:
    CPort();
    virtual ~CPort();
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;

    // Line settings: baud code 0-7, data bits, parity (0 none, 1 even,
    // 2 odd), stop bits, interface mode (0 RS-232, 1 RS-485, 2 RS-422) and
    // the time-out in ms.
    virtual bool Configure(uint8_t baudCode, uint8_t dataBits, uint8_t parity, uint8_t stopBits,
                           uint8_t mode, uint32_t timeoutMs);
    virtual bool Open(const char* name) = 0;
    virtual bool IsReady() = 0;
    virtual bool IsLinkUp();
    virtual void Close() = 0;
    // May be called from any thread: ends the port's waits.
    virtual void Abort();
    virtual void SetReadTimeout(uint32_t ms);
    virtual void SetWriteTimeout(uint32_t ms);
    virtual int WriteByte(uint8_t byte, bool verifyEcho = false);
    virtual int WriteString(const char* text, bool verifyEcho = false);
    virtual int Write(const uint8_t* buf, uint32_t len);
    virtual int ReadByte();
    // Reads up to and including a LF, at most capacity - 1 bytes, and
    // NUL-terminates; answers the bytes stored.
    virtual int ReadLine(char* buf, uint32_t capacity);
    virtual int ReadBlock(uint8_t* buf, uint32_t len);
    virtual bool WaitForByte(int value);
    virtual void SetRts(bool on, uint32_t delayMs = 0);
    virtual bool SetPower(bool on);
    virtual void SetInterfaceMode(uint8_t mode);
    virtual void SetDtr(bool on);
    virtual uint32_t GetModemStatus();
    virtual void GetProperties(PortProperties* out);
    virtual void SetBreak();
    virtual void ClearBreak();
    virtual void Delay(uint32_t ms);
    virtual bool Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* returned);
    virtual void WaitTransmitDone();
    virtual void Purge(uint32_t flags);
    virtual bool IsCom0();
    virtual bool IsUsbLink();
    virtual bool IsNetwork();
    virtual bool IsBluetoothUart();
    virtual int Read(uint8_t* buf, uint32_t max);
    virtual void ReleaseLocalPort();
    virtual void ClaimLocalPort();
    virtual NVX_String GetName();
    virtual bool SetDuplex(uint8_t mode);
    virtual void ResetStatistics();

    // Open that may report a name back into the caller's setting (the
    // Bluetooth serial port writes its host name and PIN there). The
    // default opens with the name and leaves it alone.
    virtual bool OpenReport(char* name, uint32_t capacity);

    // The peer the port talks to now (see the header comment); 0 for none.
    virtual uint32_t GetConnectionId();

    // Bytes of the request in hand that are here already, at most max:
    // taken without a wait, a send or a change of connection. 0 when there
    // are none (a port that keeps no request in hand always answers 0).
    virtual uint32_t TakeRequestBytes(uint8_t* buf, uint32_t max);
    // Bytes taken by TakeRequestBytes and not used, put back in front of
    // what is left of connection's input (dropped when it is no longer the
    // current one).
    virtual void ReturnRequestBytes(uint32_t connection, const uint8_t* buf, uint32_t len);

    uint8_t GetPortType() const { return portType_; }
    void SetPortType(uint8_t type) { portType_ = type; }
    uint8_t GetInterfaceMode() const { return interfaceMode_; }
    bool IsAborted() const { return abort_.load() != 0; }

protected:
    // ReadLine over ReadByte: up to and including a LF, at most capacity - 1
    // bytes, ended early by a time-out or failure of ReadByte.
    int ReadLineByBytes(char* buf, uint32_t capacity);
    void SetNameText(const char* name);
    std::string NameNarrow();
    // A fresh connection number (never 0), unique in the process.
    static uint32_t NewConnectionId();

    std::atomic<uint8_t> abort_{0};
    std::atomic<uint8_t> interfaceMode_{0};
    std::atomic<uint32_t> connectionId_{0};

private:
    std::mutex nameLock_;
    NVX_String name_;
    uint8_t portType_ = PortTypeNone;
};

class CKmioPort;
class CIicPort;

// A process-wide counting mutex with lock-time statistics. Every instance
// shares the same mutex and figures; the first user creates the mutex, the
// last one deletes it. Lock and Unlock refuse once the last user is gone.
class PortCountingLock {
public:
    PortCountingLock();
    ~PortCountingLock();
    PortCountingLock(const PortCountingLock&) = delete;
    PortCountingLock& operator=(const PortCountingLock&) = delete;

    // False when no user is left or the mutex is not free within 1000 ms.
    static bool Lock();
    // Ms since the lock was taken (or since the last HeldTime); adds them to
    // the total and restarts the count.
    static uint32_t HeldTime();
    // Releases the lock; answers the ms it was held (0 when no user is left).
    static uint32_t Unlock();
    static uint32_t TotalHeldTime();
    static uint32_t UserCount();

    // The one instance of the port unit, with the lists the module-bus
    // ports register in (guarded by Lock).
    static PortCountingLock& Instance();
    jxArray<CKmioPort*> kmioPorts;
    jxArray<CIicPort*> iicPorts;
};

// A ring of 8192 received bytes (16-bit entries), written by one thread and
// read by another; every access is under its mutex (1000 ms time-out).
class PortRingBuffer {
public:
    static constexpr uint32_t kSize = 8192;

    PortRingBuffer();
    ~PortRingBuffer();
    PortRingBuffer(const PortRingBuffer&) = delete;
    PortRingBuffer& operator=(const PortRingBuffer&) = delete;

    // Stores the bytes in order; n is taken as a 16-bit count. A full buffer
    // drops the rest of the input, never old entries.
    void Put(const uint8_t* bytes, uint32_t n);
    // Oldest entry, or -1 when empty or the mutex is not free in time.
    int Get();
    void Clear();
    bool TryLock();
    void Unlock();
    uint32_t Count();

private:
    OSAL_MUTEX mutex_ = nullptr;
    uint16_t data_[kSize];
    uint16_t count_ = 0;
    uint16_t head_ = 0;
    uint16_t tail_ = 0;
};
