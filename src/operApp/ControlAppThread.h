// The one process-wide thread a control app type shares among its apps: it
// starts with the first app made (unless turned off), waits for start-up
// and the "delay=" of the first app of the type, then makes a pass over the
// apps at each top of second until a pass finds none. The last app
// destroyed stops it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

class CqxBaseApp;
class NVX_String;
class TubeThreadSlot;

class ControlAppThread {
public:
    // The apps a pass stepped; 0 ends the thread.
    using Pass = uint32_t (*)();

    // name is the thread's; appType its exit code and the type whose first
    // app gives the start options (alsoType a second type that counts as
    // one). waitFirstUnlocked: the gate waits until that app is unlocked.
    ControlAppThread(const char* name, uint8_t appType, int priority, Pass pass, uint8_t alsoType,
                     bool waitFirstUnlocked);
    ControlAppThread(const char* name, uint8_t appType, int priority, Pass pass)
        : ControlAppThread(name, appType, priority, pass, appType, false)
    {
    }
    ControlAppThread(const ControlAppThread&) = delete;
    ControlAppThread& operator=(const ControlAppThread&) = delete;

    // Off: Attach starts no thread (a test steps the apps itself).
    void SetOwnThread(bool on) { m_ownThread.store(on); }
    bool OwnThread() const { return m_ownThread.load(); }

    bool IsType(uint8_t type) const { return type == m_appType || type == m_alsoType; }
    // The slot of the first app of the type; the app count when there is none.
    uint8_t FirstSlot() const;

    // A new app of the type: counted, and the thread started when it may run.
    void Attach();
    // An app of the type going away; the last one stops the thread with the
    // app's locks released, so that a pass waiting for it can end.
    void Detach(CqxBaseApp* app);

    // One pass: every app of the type that is there and not stopped counts,
    // and is stepped (unless startedOnly and its slot has not started).
    // Returns the count.
    template <class App, class Step>
    uint32_t StepApps(Step&& step, bool startedOnly = true) const
    {
        using Fn = std::remove_reference_t<Step>;
        return StepEach(
            [](CqxBaseApp* base, bool run, void* ctx) {
                auto* app = dynamic_cast<App*>(base);
                if (app != nullptr && run)
                    (*static_cast<Fn*>(ctx))(*app);
                return app != nullptr;
            },
            const_cast<void*>(static_cast<const void*>(&step)), startedOnly);
    }

private:
    // Whether base is an app of the class; steps it when run.
    using Visit = bool (*)(CqxBaseApp* base, bool run, void* ctx);
    uint32_t StepEach(Visit visit, void* ctx, bool startedOnly) const;
    static uint32_t Entry(void* arg);
    void StartGate();

    const uint8_t m_appType;
    const uint8_t m_alsoType;
    const int m_priority;
    const Pass m_pass;
    const bool m_waitFirstUnlocked;
    // Never destroyed: the thread may still end while the process exits.
    TubeThreadSlot* const m_slot;
    std::atomic<bool> m_ownThread{true};
    std::atomic<uint32_t> m_objects{0};
};

// "ppppppp-rrr": the part number of the app type with revision; "" and 0
// when the type has no descriptor.
int ControlAppPartNumber(uint8_t appType, uint8_t revision, char* out65);
// GetName of a control app: its stored name (at most size - 1 characters),
// or the app table's when none is stored; read under the app's lock.
int ControlAppName(CqxBaseApp& app, const char* stored, size_t size, char* out65);
// Set-up of a new control app after its directory is chosen: options given
// none get the defaults (stored in the slot too), and the directory is made
// when it is not there yet.
void ControlAppSetUp(const CqxBaseApp& app, uint8_t slot, const char* options65, const char* defaults,
                     NVX_String& options);
