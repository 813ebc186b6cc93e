// A turbine meter run in slot 4 of a temporary root beside the stub System
// app, its cycle run directly on the test's clock (no threads), with the
// event codes the run queued and the bytes of hand-made class files.
#pragma once

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../tubeApp/TubeFixture.h"
#include "Aga7SetupDownload.h"
#include "qxBaseApp/FileHeaders.h"
#include "qxCommon/AppLock.h"
#include "qxFile/qxFile.h"
#include "tubeApp/aga7/aga7App.h"
#include "tubeApp/tubeApp/FlowFileQue.h"

namespace qx::aga7test {

// The codes of the events a run queued since the last call (oldest first).
inline std::vector<uint16_t> QueuedEventCodes(CtubeApp& run)
{
    std::vector<uint16_t> codes;
    while (CFileBuffer* b = run.EventQueue().Pop()) {
        EventRecord e{};
        if (b->GetData() != nullptr && b->GetSize() >= sizeof e)
            std::memcpy(&e, b->GetData(), sizeof e);
        codes.push_back(e.code);
        delete b;
    }
    return codes;
}

// The codes of the events a run logged since the watch began or since the
// last call (oldest first), for the writes of a host: an answer comes
// once the write's events are stored, so they are read from the event log,
// and the ones still queued are taken out of the queue.
class EventWatch {
public:
    explicit EventWatch(CtubeApp& run) : m_run(run), m_last(Newest()) { QueuedEventCodes(run); }
    std::vector<uint16_t> Codes()
    {
        const std::vector<uint16_t> queued = QueuedEventCodes(m_run);
        const uint16_t newest = Newest();
        uint16_t capacity = 0;
        {
            AppLockHold lock(&m_run);
            capacity = m_run.Config().eventCapacity;
        }
        std::vector<uint16_t> codes;
        // Sequences that are not in the file were the queued ones.
        for (uint16_t s = m_last; s != newest && capacity != 0;) {
            s = NextSequence(s, capacity);
            EventRecord e{};
            if (FileRead(m_run.EventPath().c_str(), &e, sizeof e, static_cast<int64_t>(s % capacity) * sizeof e) ==
                    sizeof e &&
                e.sequence == s)
                codes.push_back(e.code);
        }
        m_last = newest;
        codes.insert(codes.end(), queued.begin(), queued.end());
        return codes;
    }

private:
    uint16_t Newest()
    {
        AppLockHold lock(&m_run);
        return m_run.State().eventSequence;
    }
    CtubeApp& m_run;
    uint16_t m_last;
};

// Little-endian bytes of a hand-made file, written field by field.
class FileBytes {
public:
    FileBytes& U8(uint8_t v) { return Raw(&v, 1); }
    FileBytes& U16(uint16_t v) { return Raw(&v, 2); }
    FileBytes& U32(uint32_t v) { return Raw(&v, 4); }
    FileBytes& F32(float v) { return Raw(&v, 4); }
    FileBytes& Zeros(size_t n) { bytes.append(n, '\0'); return *this; }
    // The 3-byte header {app type, version}.
    FileBytes& Header(uint8_t type, uint16_t version) { return U8(type).U16(version); }
    FileBytes& Raw(const void* p, size_t n)
    {
        bytes.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string bytes;
};

template <typename T>
T FieldAt(const std::string& b, size_t offset)
{
    T v{};
    if (offset + sizeof v <= b.size())
        std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

class Aga7Test : public qx::tubetest::TubeTest {
protected:
    void BeforeStartupComplete() override
    {
        ASSERT_TRUE(StartAppInSlot(kSlot, kAga7AppType, "", "", true, 1));
    }
    void StartRun() { Start(0); }
    Caga7App* Run() const { return dynamic_cast<Caga7App*>(GetApp(kSlot)); }
    std::vector<uint16_t> Codes() { return Run() ? QueuedEventCodes(*Run()) : std::vector<uint16_t>{}; }
    // The run's files as they stand in memory now (a pass of the file thread).
    void Save()
    {
        Caga7App* r = Run();
        ASSERT_NE(r, nullptr);
        {
            AppLockHold lock(r);
            r->LogPeriodQueue().Clear();
            r->DailyQueue().Clear();
            r->EventQueue().Clear();
        }
        r->SaveFiles();
    }
    std::string DirPath(const char* name) const
    {
        return std::string("/qxData/AGA7-1/") + name;
    }
};

}  // namespace qx::aga7test
