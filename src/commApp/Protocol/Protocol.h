// The base of every protocol object.
//
// A communication app (CcommApp) owns one protocol; the protocol owns its
// port and its thread "P:" + the app's name. The thread waits until the app
// was released at start-up and then calls Run after every top of second
// until the protocol is stopped, the app stops or the process exits; a
// protocol that serves a port loops inside Run, checking ShouldStop.
//
// Threads: the protocol thread owns the port. Other threads (register
// writes, the app's stop) only set flags (RequestReconfigure, the stop and
// port-closed flags), shorten the port's read time-out so a waiting read
// returns, close a serial port or abort a network one. The port is held by
// a shared pointer: a forwarder called on another thread keeps the object
// alive while the protocol thread replaces it (CreatePort), and the port is
// freed when the last user lets go.
//
// Life: construct (through the protocol factory of CcommApp, which calls
// Launch once the object is complete, so the thread never sees a half-built
// object), run, Stop, delete. Stop (join) waits up to 10000 ms for the
// thread with the caller's holds on the app lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "osal/osal_file.h"
#include "osal/osal_thread.h"
#include "qxCommon/RegisterTypes.h"
#include "qxPort/qxPort.h"

class CcommApp;
class CqxAppLog;

// How long Stop (join) waits for the protocol thread.
constexpr uint32_t kProtocolJoinMs = 10000;
// Part numbers of the protocols of this program: this base + protocol code.
constexpr uint32_t kProtocolPartNumberBase = 2103000;
// The part-number text "%07u-%03u" of number and revision into out65; its
// length, 0 when out65 is null.
int FormatPartNumber(char* out65, uint32_t number, uint32_t revision);
// Register array of the in-process frame-trace hook of a protocol. It is no
// host register: the communication app never routes a host's access to it.
constexpr uint8_t kProtocolHookArray = 255;
// A trace line stops taking bytes beyond this length.
constexpr uint32_t kTraceLineMax = 4086;
// Trace directions.
constexpr uint32_t kTraceReceived = 0;
constexpr uint32_t kTraceSent = 1;

class CProtocol {
public:
    // The thread is started by Launch (the factory calls it).
    explicit CProtocol(CcommApp* owner);
    // With an entry: Launch starts the thread with that entry; without one
    // (null) Launch starts nothing (the protocol calls Start itself later).
    CProtocol(CcommApp* owner, OSAL_THREAD_FUNC entry);
    virtual ~CProtocol();
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // ---- Virtual interface ----
    virtual bool ReleaseFiles();
    // The protocol's section of the app's configuration file, right behind
    // the app's settings record (handle -1 / -2: no file).
    virtual bool LoadConfig(OSAL_FILE file) = 0;
    virtual bool SaveConfig(OSAL_FILE file) = 0;
    // Register access, asked before the app's own map: non-zero (a read's
    // bytes, a write's bytes taken) means answered. access carries the
    // buffer size and where the access comes from (host or process).
    virtual int RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access) = 0;
    virtual int RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access) = 0;
    // >= 0 answers the type of an array; -1 leaves it to the app.
    virtual int RegisterType(uint8_t array) = 0;
    // Non-zero answers the size of a register of the array.
    virtual int RegisterSize(uint8_t array) = 0;
    // The protocol's part-number text into out65; its length, 0 for none.
    virtual int GetPartNumber(char* out65) = 0;
    // The protocol's work; called by the thread after every top of second.
    virtual void Run() = 0;
    virtual void AnnounceService();
    virtual void Tick();
    // Copies name into the app's port-name setting (unless it is that
    // setting), opens the port and configures it. False while stopped.
    virtual bool OpenPort(const char* name);
    // Line power outputs off, purge, close.
    virtual void ClosePort();
    virtual void RequestReconfigure();
    // On the protocol thread: the app's line settings to the port. On any
    // other thread: a reconfigure request and a 1 ms read time-out, so the
    // protocol thread's read returns and it reconfigures; true.
    virtual bool ConfigurePort();
    virtual void ResetPortStatistics();
    virtual int WriteByte(uint8_t byte, bool verifyEcho = false);
    virtual int WriteString(const char* text, bool verifyEcho = false);
    virtual int Write(const uint8_t* data, uint32_t len);
    virtual void SetRts(bool on, uint32_t delayMs);
    // Line power outputs of the board by the app's power mode, then the
    // port's own power switch.
    virtual bool SetLinePower(bool on);
    virtual bool SetDuplex(uint8_t mode);
    virtual void Purge(uint32_t flags);

    // ---- Thread ----
    // Starts the thread the constructor asked for (once; nothing when none).
    void Launch();
    // Unless force, no thread while the process's AppThreadsEnabled is
    // clear, and none once the protocol is retired. Clears the stop flag.
    OSAL_THREAD StartThread(OSAL_THREAD_FUNC entry, bool force = false);
    // A thread with ProtocolThreadBody when none runs.
    void Start();
    // Sets the stop and port-closed flags; a network port is aborted while a
    // thread runs, any other port closed. With join: waits for the thread
    // (kProtocolJoinMs, the caller's holds on the app lock released) and
    // frees the port. Called on the protocol thread itself it never joins.
    void Stop(bool join);
    // The final stop before deletion: no thread starts afterwards.
    void Retire();
    // True when no thread runs (none started, or it has ended).
    bool ThreadEnded() const;
    bool IsProtocolThread() const;
    static uint32_t ProtocolThreadBody(void* arg);

    // ---- Port ----
    // Keeps a port of this type, else replaces it by a new port of the
    // type (none for types 3, 4 and above 8). The protocol thread's pointer.
    CPort* CreatePort(uint8_t portType);
    // The port for use on any thread (null when none).
    std::shared_ptr<CPort> GetPort() const;

    // Thread priority: outside 0..99 ignored (0); below 2 gives 2, 30 and
    // above 29; 1.
    int SetPriority(int priority);
    int GetPriority() const;
    // Option character (register 0.21); the base does nothing.
    int SetOption(uint8_t option);
    // Port status byte (control code 60); 0 without a port.
    uint8_t GetPortStatus();
    // The app's annunciator code.
    void SetAnnunciator(uint8_t code);
    // One line of "Packet.Log" in the app's directory (capacity: the app's
    // packet-trace size, register 0.19; nothing while it is 0).
    void TracePacket(uint32_t direction, const uint8_t* data, uint32_t len, bool text);

    // Port forwarders (0, or -1 for ReadByte, without a port).
    bool OpenAppPort();
    // The start of a Run that serves the app's port: a port of the type,
    // opened when closed or not ready, the thread priority set, the
    // port-closed and reconfigure flags cleared. False when no port could be
    // made or opened.
    bool TakeUpPort(uint8_t portType, int priority);
    bool IsPortReady();
    bool IsPortLinkUp();
    void SetReadTimeout(uint32_t ms);
    bool WaitForByte(int value);
    void GetPortProperties(PortProperties* out);
    uint32_t GetModemStatus();
    void SetInterfaceMode(uint8_t mode);
    int ReadByte();
    int ReadBlock(uint8_t* buf, uint32_t len);
    void Delay(uint32_t ms);
    bool Ioctl(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned);
    bool IsUsbLink();
    bool IsCom0();
    bool IsBtSerialPort();
    bool IsBluetoothUart();

    // Board line power outputs for COM1: / COM2: (register 2.8 / 2.9 of the
    // first I/O Interface app): mode 2 on, mode 3 off, else on as given.
    void SetLinePowerOutputs(CPort* port, bool on, uint8_t mode);

    // ---- In-process frame-trace hook ----
    // What a protocol's RegisterSet of its hook array does: a TraceHookRecord
    // from inside the process whose handle names a live trace block goes to
    // TracePacket and answers 4; anything else (a host, a bad marker, a
    // handle that names nothing) answers 0.
    int TraceHookSet(const void* in, const RegAccess& access);

    // ---- State ----
    CcommApp* GetOwner() const { return m_owner; }
    bool IsStopRequested() const { return m_stop.load() != 0; }
    bool IsPortClosed() const { return m_portClosed.load() != 0; }
    void SetPortClosed(bool closed) { m_portClosed.store(closed ? 1 : 0); }
    bool IsReconfigureRequested() const { return m_reconfigure.load() != 0; }
    void ClearReconfigure() { m_reconfigure.store(0); }
    // The stop flag, the process exiting or the app stopping.
    bool ShouldStop() const;
    uint32_t GetThreadId() const { return m_threadId.load(); }

protected:
    // Replaces the port (the old one is freed once unused).
    void SetPort(std::shared_ptr<CPort> port);
    std::shared_ptr<CPort> TakePort();

    CcommApp* m_owner;
    std::atomic<OSAL_THREAD> m_thread{nullptr};
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<uint8_t> m_stop{0};
    std::atomic<uint8_t> m_portClosed{0};
    std::atomic<uint8_t> m_reconfigure{1};
    // Set while OpenAppPort opens the setting's own name: a host's newer
    // name must not be overwritten by that older copy.
    std::atomic<bool> m_openingAppPort{false};

private:
    mutable std::mutex m_portLock;
    std::shared_ptr<CPort> m_port;
    // Changes with every SetPort/TakePort (numbers never used by another
    // protocol object): the protocol's own thread keeps its copy of the
    // port until then rather than taking the lock for every byte.
    std::atomic<uint64_t> m_portGeneration;
    void ForgetThreadPort() const;
    OSAL_THREAD_FUNC m_launchEntry = nullptr;
    std::atomic<uint8_t> m_launched{0};
    std::atomic<uint8_t> m_retired{0};
    std::atomic<uint8_t> m_leftRunning{0};  // a join timed out: the thread still uses the object
    std::mutex m_threadLock;  // start against retire
    std::mutex m_traceLock;
    std::unique_ptr<CqxAppLog> m_trace;
    uint32_t m_traceCapacity = 0;
};

// ---- Frame-trace hook -----------------------------------------------------------

// The record a writer of the process hands to a protocol's hook array. The
// bytes do not travel as an address: the handle names a trace block that
// TraceThroughHook registers for the time of the write, so a record made
// up outside the process (or by a bad writer) names nothing.
constexpr uint32_t kTraceHookMarker = 0x4B485451u;  // "QTHK"
#pragma pack(push, 1)
struct TraceHookRecord {
    uint32_t marker;
    uint8_t direction;  // kTraceReceived / kTraceSent
    uint8_t text;       // 1: a text frame
    uint32_t length;
    uint32_t handle;
};
#pragma pack(pop)
static_assert(sizeof(TraceHookRecord) == 14);

// Traces len bytes into the packet trace of the protocol of communication
// app appNo, through its hook register. The write's result (4 when traced).
int TraceThroughHook(uint8_t appNo, uint32_t direction, bool text, const uint8_t* data, uint32_t len);
