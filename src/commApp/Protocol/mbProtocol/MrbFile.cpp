/*
 * Reads, writes and builds request block headers, and keeps byte areas in memory under numeric
 * handles. A block is a fixed header followed by its area, and parsing from memory or from a file
 * splits it at the same place. The areas live in one process-wide map whose lock is taken by each
 * create, read, write and release. Callers get copies and handles, never a pointer into the map.
 */
#include "commApp/Protocol/mbProtocol/MrbFile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "commApp/Protocol/mbProtocol/MbCodec.h"
#include "commApp/Protocol/mbProtocol/MbFiles.h"
#include "qxFile/qxFile.h"

uint32_t MrbGetInterval(const MrbHeader& h)
{
    uint32_t v = 0;
    // The same trigger bytes hold either an interval or a register, so the caller must know from
    // the header which one applies. Copying with memcpy avoids any alignment demand on the field.
    std::memcpy(&v, h.triggerData, sizeof v);
    return v;
}

Register MrbGetTriggerRegister(const MrbHeader& h)
{
    Register r{};
    std::memcpy(&r, h.triggerData, sizeof r);
    return r;
}

void MrbSetInterval(MrbHeader* h, uint32_t seconds)
{
    std::memcpy(h->triggerData, &seconds, sizeof seconds);
}

void MrbSetTriggerRegister(MrbHeader* h, const Register& r)
{
    std::memcpy(h->triggerData, &r, sizeof r);
}

MbhBlockSpec MbhPointerSpec(const Register& pointer)
{
    MbhBlockSpec spec{};
    spec.request.kind = kMrbKind;
    spec.request.version = kMrbVersion;
    // The trigger is every cycle, yet the trigger bytes hold the pointer register. Code reading
    // such a header must look at the function, kMbFromPointer, before taking those bytes for
    // anything else.
    spec.request.trigger = MrbEveryCycle;
    spec.request.function = kMbFromPointer;
    MrbSetTriggerRegister(&spec.request, pointer);
    return spec;
}

MrbHeader MrbPointerHeader(const Register& pointer)
{
    MrbHeader h{};
    h.kind = kMrbKind;
    h.byte1 = 6;
    h.version = kMrbVersion;
    // Unlike the request in MbhPointerSpec, this header names the register as its trigger, though
    // both store the pointer in the same bytes.
    h.trigger = MrbTriggerRegister;
    MrbSetTriggerRegister(&h, pointer);
    h.function = kMbFromPointer;
    return h;
}

bool ParseMrbBytes(const uint8_t* data, uint32_t size, MrbHeader* header, std::vector<uint8_t>* area)
{
    if (data == nullptr || size < sizeof *header)
        return false;
    std::memcpy(header, data, sizeof *header);
    // Everything behind the header becomes the area; data of exactly the header's size gives an
    // empty one and still succeeds.
    if (area != nullptr)
        area->assign(data + sizeof *header, data + size);
    return true;
}

bool ReadMrbFile(const char* path, MrbHeader* header, std::vector<uint8_t>* area)
{
    OSAL_FILE f = FileOpenRead(path);
    if (!FileHandleValid(f))
        return false;
    // From here on failures only clear ok, so that the file is closed on every path. The header
    // may already be filled when the result is false.
    bool ok = FileRead(f, header, sizeof *header, 0) == sizeof *header;
    if (ok && area != nullptr) {
        const int64_t size = FileGetSize(f) - static_cast<int64_t>(sizeof *header);
        area->clear();
        // A file with nothing behind the header succeeds with an empty area. Up to 65535 bytes are
        // read, and a short read fails.
        if (size > 0 && size <= 0xFFFF) {
            area->resize(static_cast<size_t>(size));
            ok = FileRead(f, area->data(), static_cast<uint32_t>(size), sizeof *header) == static_cast<uint32_t>(size);
        } else if (size > 0xFFFF) {
            ok = false;  // no area of that size is kept
        }
    }
    FileClose(f);
    return ok;
}

bool WriteMrbFile(const char* path, const MrbHeader& header, const Register* refs, uint32_t refCount)
{
    return MbWriteRefFile(path, &header, sizeof header, refs, refCount);
}

// ---- Areas ----------------------------------------------------------------------------

namespace {

std::mutex& AreaLock()
{
    static std::mutex m;
    return m;
}

std::map<uint32_t, std::vector<uint8_t>>& Areas()
{
    // Made on first use and never deleted, so the map is not destroyed when the program exits.
    static auto* areas = new std::map<uint32_t, std::vector<uint8_t>>;
    return *areas;
}

// The last handle given out; read and changed only under AreaLock.
uint32_t g_lastArea = 0;

}  // namespace

uint32_t MbhAreaCreate(const void* bytes, uint32_t size)
{
    if (bytes == nullptr || size == 0)
        return 0;
    try {
        // The copy is made before the lock is taken, so other threads do not wait for it. Running
        // out of memory here or in the map ends as handle 0.
        std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
        std::lock_guard<std::mutex> g(AreaLock());
        // Zero is kept free to mean failure, and handles still in use are passed over once the
        // counter wraps: after 0xFFFFFFFF comes 0, which is skipped, then 1 if it is free.
        do {
            ++g_lastArea;
        } while (g_lastArea == 0 || Areas().count(g_lastArea) != 0);
        Areas()[g_lastArea] = std::move(copy);
        return g_lastArea;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

bool MbhAreaRead(uint32_t handle, std::vector<uint8_t>* out)
{
    std::lock_guard<std::mutex> g(AreaLock());
    auto it = Areas().find(handle);
    if (it == Areas().end() || out == nullptr)
        return false;
    *out = it->second;
    return true;
}

bool MbhAreaWrite(uint32_t handle, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> g(AreaLock());
    auto it = Areas().find(handle);
    if (it == Areas().end())
        return false;
    // An area keeps the size it was created with: of 10 bytes written to an 8-byte area the last 2
    // are dropped, and 3 bytes change only the first 3.
    std::memcpy(it->second.data(), bytes.data(), std::min(bytes.size(), it->second.size()));
    return true;
}

void MbhAreaRelease(uint32_t handle)
{
    std::lock_guard<std::mutex> g(AreaLock());
    // Releasing an unknown handle, 0 included, does nothing.
    Areas().erase(handle);
}
