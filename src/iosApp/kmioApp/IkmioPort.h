// Module-bus ports served on interrupt (the serial channels of CIM modules,
// the display keypad). Each one registers with the process-wide dispatcher
// thread "KMIO Interrupts", which waits on the bus interrupt line and polls
// the registered ports' status bytes while the line is active, waking the
// port that has something to serve. The thread runs while at least one
// such port exists.
#pragma once

#include <atomic>
#include <cstdint>

#include "iosApp/kmioApp/KmioPort.h"
#include "osal/osal_sync.h"

constexpr uint8_t kKmioStatusPending = 0x40;
constexpr uint8_t kKmioStatusEvent = 0x10;

class CIkmioPort : public CKmioPort {
public:
    CIkmioPort();
    ~CIkmioPort() override;

    // One status byte from the module (0 while closed); kept as the last
    // status.
    virtual uint8_t InterruptCheck();
    // Called by the dispatcher, under the port-list lock, for a status with
    // the pending bit, before the port event is signalled.
    virtual void Serve(uint8_t /*status*/) {}
    NVX_String GetDescription() override;

    // False at once when closed or the dispatcher is stopping; else waits
    // up to ms for the port event (auto-reset).
    bool WaitPortEvent(uint32_t ms);
    void SignalPortEvent();
    uint8_t LastInterruptStatus() const { return m_lastInterrupt.load(); }

protected:
    struct Unlisted {};
    // The dispatcher's own object: not in the interrupt port list.
    explicit CIkmioPort(Unlisted);
    void SetLastInterruptStatus(uint8_t s) { m_lastInterrupt.store(s); }
    // Leaves the interrupt port list (once); the last port stops the
    // dispatcher. A derived class calls it first in its destructor, so the
    // dispatcher never serves a half-destroyed port.
    void LeaveDispatcher();

private:
    OSAL_EVENT m_event = nullptr;
    std::atomic<uint8_t> m_lastInterrupt{0};
    bool m_interruptListed = false;
};

// The bus interrupt line (device type 7, unit 5), made by the dispatcher
// thread.
class CkmioThread : public CIkmioPort {
public:
    CkmioThread();
    ~CkmioThread() override;
    bool HasDriver() const { return m_gpio != nullptr; }
    // 0 when the line is active (255 without a driver).
    uint8_t InterruptCheck() override;
    bool LineActive() { return InterruptCheck() == 0; }
    // Waits up to ms for the line; true when it became active.
    bool WaitLine(uint32_t ms);

private:
    OSAL_DRIVER m_gpio = nullptr;
};

// Dispatcher state, for the ports and for tests.
bool KmioDispatcherRunning();
uint32_t KmioInterruptPortCount();
bool KmioDispatcherStopping();
int KmioDispatcherPriority();
void SetKmioDispatcherPriority(int priority);
// Test seam: the line wait of one dispatcher loop (0: the usual 500 ms),
// which is also how long a stop can take.
void SetKmioLineWaitMs(uint32_t ms);
