// Helpers of the file-layer tests: a temporary root with the data tree, and
// a recorder of the calls the layer makes to the backup guard.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qxFile/qxFile.h"
#include "support/TempRoot.h"

namespace qx::test {

struct GuardCall {
    BackupGuardEvent event;
    int32_t code;
};

// Records every guard call while it lives.
class GuardRecorder {
public:
    GuardRecorder() { BackupGuard::SetObserver(&GuardRecorder::Observe, this); }
    ~GuardRecorder() { BackupGuard::SetObserver(nullptr, nullptr); }

    std::vector<GuardCall> Calls()
    {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }
    int Count(BackupGuardEvent e, int32_t code = 0)
    {
        int n = 0;
        for (const GuardCall& c : Calls())
            if (c.event == e && (e == BackupGuardEvent::WaitIdle || c.code == code))
                ++n;
        return n;
    }
    // True when code was entered, waited inside (WaitIdle between Enter and
    // Leave) and left again.
    bool Bracketed(int32_t code)
    {
        const std::vector<GuardCall> v = Calls();
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].event != BackupGuardEvent::Enter || v[i].code != code)
                continue;
            bool waited = false;
            for (size_t j = i + 1; j < v.size(); ++j) {
                if (v[j].event == BackupGuardEvent::WaitIdle)
                    waited = true;
                if (v[j].event == BackupGuardEvent::Leave && v[j].code == code)
                    return waited;
            }
        }
        return false;
    }

private:
    static void Observe(BackupGuardEvent e, int32_t code, void* ctx)
    {
        auto* self = static_cast<GuardRecorder*>(ctx);
        std::lock_guard<std::mutex> g(self->m_);
        self->calls_.push_back({e, code});
    }
    std::mutex m_;
    std::vector<GuardCall> calls_;
};

// Every test on its own root; at the end no handle is open and nothing is
// pending.
class FileLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        openAtStart_ = FileOpenHandleCount();
        pendingAtStart_ = BackupGuard::PendingCount();
    }
    void TearDown() override
    {
        EXPECT_EQ(FileOpenHandleCount(), openAtStart_) << "a handle was left open";
        EXPECT_EQ(BackupGuard::PendingCount(), pendingAtStart_) << "a counted operation never ended";
    }
    // Host path of a device path ("/qxData/a").
    std::string Host(const std::string& device) const { return root.host(device); }

    TempRoot root;

private:
    uint32_t openAtStart_ = 0;
    uint32_t pendingAtStart_ = 0;
};

}  // namespace qx::test
