// Register dispatch: carries a read or a write from any caller (protocols,
// the display, the IEC bridge, other apps) to the owning app's register
// operations, the raw entry points, the wait for a slot whose app is being
// re-created, and the broadcast writes to all apps of a kind.
//
// Every read names the capacity of its buffer and every write the bytes it
// gives (RegAccess, qxCommon/RegisterTypes.h); a value that does not fit is
// refused, never cut or overrun. Every entry point also knows where the
// access comes from (RegOrigin): host protocols pass RegOrigin::Host, and
// the dispatch then refuses
//   - writes of Pointer and TUBECALSTRUC registers,
//   - reads of Pointer registers,
// by the type the app's RegisterType answers for the register. An app
// whose register takes or yields a structure with addresses (a request
// block naming a protocol object, a {length, pointer} download) answers
// RegTypePointer for it, or refuses access.FromHost() itself.
//
// Typed access with conversion is qxBaseApp/RegConvert.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxCommon/CalRecord.h"
#include "qxCommon/RegisterTypes.h"

class CqxBaseApp;

// The deepest chain of REGISTER references a typed access follows; a
// register further down counts as unreadable.
inline constexpr int kMaxRegisterChain = 8;
// First index of the cycle-timing registers on an app's special array.
inline constexpr uint16_t kTimingIndexFirst = 0xFFF0;

// ---- Dispatch by address --------------------------------------------------------

// Registers whose value is an address of this process: never written by a
// host (a host's bytes would become pointers), Pointer never read by one.
bool HostMayRead(int type);
bool HostMayWrite(int type);

// Reads one register into buf (capacity bytes). Returns the bytes stored,
// 0 when the app is out of range or missing, the app refuses, the value is
// wider than capacity, or a host asks for a Pointer register. Index 0xFFF0
// and up on the app's special array is answered by the base class.
int AppRegisterGet(uint8_t app, uint8_t array, uint16_t index, void* buf, uint32_t capacity,
                   RegOrigin origin = RegOrigin::Internal);
template <size_t N>
int AppRegisterGet(uint8_t app, uint8_t array, uint16_t index, uint8_t (&buf)[N],
                   RegOrigin origin = RegOrigin::Internal)
{
    return AppRegisterGet(app, array, index, buf, static_cast<uint32_t>(N), origin);
}
template <size_t N>
int AppRegisterGet(uint8_t app, uint8_t array, uint16_t index, char (&buf)[N], RegOrigin origin = RegOrigin::Internal)
{
    return AppRegisterGet(app, array, index, buf, static_cast<uint32_t>(N), origin);
}

// Writes one register from length bytes of data. Waits for a slot whose
// app is being re-created (WaitAppSlotReady); 0 when refused. A write to
// array 11 of an I/O Interface app (type 1) also goes to register 7.42 of
// the app in slot 0; the result is that of the first write.
int AppRegisterSet(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length,
                   RegOrigin origin = RegOrigin::Internal);
// The same without the range test of the app number.
int AppRegisterSetNoCheck(uint8_t app, uint8_t array, uint16_t index, const void* data, uint32_t length,
                          RegOrigin origin = RegOrigin::Internal);

// ---- Host writes that must survive a kill -----------------------------------------

// Every write carried here (of any origin) notes the app it went to for
// the calling thread. A protocol commits the notes before it answers a
// request: each noted app makes its configuration changes reach the
// storage (CqxBaseApp::CommitConfig), so an answer that says "written"
// outlives a kill right after it. True when every app's changes were
// stored (or none waited); false when one could not be stored. The notes
// are cleared either way.
inline constexpr uint32_t kCommitWaitMs = 5000;
bool CommitRegisterWrites(uint32_t timeoutMs = kCommitWaitMs);
// True while the calling thread has noted writes not yet committed.
bool RegisterWritesNoted();

// Register type of an array (0 for a missing app, ULONG for the special
// array) and the size of one of its registers (0, 4 for the special array).
int AppRegisterGetType(uint8_t app, uint8_t array, uint16_t index = 0);
int AppRegisterGetSize(uint8_t app, uint8_t array, uint16_t index = 0);
// The app's unit descriptor of a register; 0 when there is none.
int AppRegisterGetUnits(uint8_t app, uint8_t array, uint16_t index, void* unitInfo);

// Raw writes of fixed-width values, byte for byte, no conversion to the
// register's type (signed bytes go through the U8 form).
int AppRegisterSetU8(uint8_t app, uint8_t array, uint16_t index, uint8_t value);
int AppRegisterSetU16(uint8_t app, uint8_t array, uint16_t index, uint16_t value);
int AppRegisterSetU32(uint8_t app, uint8_t array, uint16_t index, uint32_t value);
int AppRegisterSetFloat(uint8_t app, uint8_t array, uint16_t index, float value);
int AppRegisterSetI64(uint8_t app, uint8_t array, uint16_t index, int64_t value);
int AppRegisterSetU64(uint8_t app, uint8_t array, uint16_t index, uint64_t value);
int AppRegisterSetDouble(uint8_t app, uint8_t array, uint16_t index, double value);

// ---- Raw access by Register ------------------------------------------------------

// Zero-fills the 65-byte buf and reads the register into it; returns its
// type, or -1 for the null address, a register wider than 65 bytes, or a
// read that gives nothing.
int GetRegRaw(const Register* reg, RegValueBuf& buf, RegOrigin origin = RegOrigin::Internal);
// Raw write of length bytes; 0 for the null address, null data or an app
// out of range.
int SetRegRaw(const Register* reg, const void* data, uint32_t length, RegOrigin origin = RegOrigin::Internal);

// In-process only: the object address held by a Pointer register, null
// when the register is not of type Pointer (or the address is null).
void* GetRegPointer(const Register* reg);
void* GetRegPointer(uint8_t app, uint8_t array, uint16_t index);
// Writes an address into a Pointer register; 0 when it is of another type.
int SetRegPointer(const Register* reg, const void* value);

// The first 4 raw bytes of a register as a Register (null when reg is
// null or the register cannot be read).
Register GetRegRegister(const Register* reg);
Register GetRegRegister(uint8_t app, uint8_t array, uint16_t index);

// ---- Slots being re-created ---------------------------------------------------------

// Waits (100 ms steps, at most about 60 s) until the slot holds a live app
// of its record's type; returns at once for a slot out of range, an empty
// record or while the process is exiting. While it waits the calling
// thread's holds on the System app's lock are released (and taken again
// after each step), so the thread that re-creates the slot can finish.
void WaitAppSlotReady(uint8_t slot);
// Test seam: the length of one wait step (100 ms; 0 restores it).
void SetAppSlotWaitStepMs(uint32_t ms);

// A live app kept from being freed while a call into it runs: the dispatch
// pins the slot before it calls the app, and the app table waits for the
// pins of a slot (WaitAppSlotUnpinned) after taking an app out of it and
// before freeing it.
class PinnedApp {
public:
    explicit PinnedApp(uint8_t slot);
    ~PinnedApp();
    PinnedApp(const PinnedApp&) = delete;
    PinnedApp& operator=(const PinnedApp&) = delete;
    CqxBaseApp* get() const { return m_app; }
    CqxBaseApp* operator->() const { return m_app; }
    explicit operator bool() const { return m_app != nullptr; }

private:
    uint8_t m_slot;
    bool m_pinned;
    CqxBaseApp* m_app;
};
// True when no call pinned the slot any more (waits up to timeoutMs).
bool WaitAppSlotUnpinned(uint8_t slot, uint32_t timeoutMs);

// ---- Broadcasts -------------------------------------------------------------------------

// Raw write of array.index into every live app of a set, in slot order;
// each returns the result of the last write made (0 when none).
// Measurement apps: types 4, 5, 6, 20, 21, 22, 23, 24, 27, 28, 30, 31, 33,
// 34, 35, 53, 55, 69, 70, 72, 106, 107.
int SetRegisterAllMeasurementApps(uint8_t array, uint16_t index, const void* data, uint32_t length);
// A calibration event (register 40.0): first stored flat as register 47.0
// of the System app (first slot whose record type is 0), then handed to
// every measurement app.
int SetRegisterAllMeasurementApps(const TubeCalRef& event);
int SetRegisterAllDtuApps(uint8_t array, uint16_t index, const void* data, uint32_t length);
int SetRegisterAllAppsOfType(uint8_t array, uint16_t index, const void* data, uint32_t length, uint8_t type);
int SetRegisterAllType41Apps(uint8_t array, uint16_t index, const void* data, uint32_t length);

// Register numbers of the calibration event: its register form on the
// meter runs, its flat copy on the System app.
inline constexpr uint8_t kCalEventArray = 40;
inline constexpr uint8_t kSystemCalEventArray = 47;
