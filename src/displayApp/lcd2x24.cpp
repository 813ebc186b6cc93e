/*
 * Draws the display app on a character LCD of 24 columns by 2 rows and runs the thread that drives
 * it. The constructor opens the device and starts the thread, which waits for the start-up options
 * and then alternates RunCycle and PollKeys until it is stopped. DrawItem fills the text buffer,
 * WriteLines sends it, and DrawGraph then puts a graph or the annunciators over part of it. Cell
 * output goes through WriteAt, which closes the device on a failed write, and OpenDevice tries
 * again after a pause counted in calls.
 */
#include "displayApp/lcd2x24.h"

#include <cmath>
#include <cstring>

#include "osal/osal_device.h"
#include "qxBaseApp/RegConvert.h"
#include "qxBaseApp/qxRegister.h"
#include "qxCommon/AppLock.h"
#include "qxCommon/ProcessState.h"
#include "qxCommon/ThreadCreate.h"

namespace {

constexpr const char* kLcdName = "LCD0:";
constexpr uint8_t kReopenCalls = 5;
constexpr int kDisplayThreadPriority = 16;

uint32_t DisplayThreadMain(void* arg)
{
    auto* app = static_cast<ClcdApp*>(arg);
    WaitAppUnlocked(app);
    app->WaitStartupOptions(app->GetOptions());
    // A stop can arrive during the waits above. Returning here is complete, since BeginDisplay has
    // not run and EndDisplay has nothing to undo.
    if (app->IsStopped() || AppExiting.load())
        return 0;
    app->BeginDisplay();
    while (!app->IsStopped() && !AppExiting.load() && !OSAL_thread_stopRequested()) {
        app->RunCycle();
        app->PollKeys();
    }
    app->EndDisplay();
    return 0;
}

}  // namespace

// ---- The LCD's handle ------------------------------------------------------------------------

bool CLcdPort::SetPosition(uint32_t position)
{
    OSAL_DRIVER h = Handle();
    return h != nullptr && OSAL_driverSeek(h, position, 0, nullptr) == 0;
}

bool CLcdPort::Control(uint32_t code, const void* in, uint32_t length)
{
    OSAL_DRIVER h = Handle();
    return h != nullptr && OSAL_ioctl(h, code, in, length, nullptr, 0, nullptr) == 0;
}

// ---- The app ----------------------------------------------------------------------------------

CqxBaseApp* CreateDisplayApp(uint8_t, uint8_t slot, char* rowText65, char* options65)
{
    return new Clcd2x24(slot, rowText65, options65);
}

Clcd2x24::Clcd2x24(uint8_t appNo, char* rowText65, char* options65) : ClcdApp(appNo, rowText65, options65)
{
    m_columns = 24;
    m_rows = 2;
    m_areaColumns = 4;
    m_areaRows = 2;
    if (m_disabled)
        return;
    OpenDevice();
    // The thread is started last because it draws with the sizes set above.
    if (AppThreadsEnabled.load()) {
        OSAL_THREAD t = CreateAppThread("Display", DisplayThreadMain, this);
        if (t != nullptr)
            SetThreadPriority(t, kDisplayThreadPriority);
    }
}

Clcd2x24::~Clcd2x24()
{
    // The thread draws through this class: it ends before the port goes.
    m_stop.store(1);
    JoinAppThreads(10000);
}

bool Clcd2x24::IsDeviceOpen() { return m_port.IsOpen(); }

// The pause is counted in calls, not time. After a failure m_reopen is 5, so five calls only count
// down and return false, and the sixth opens again.
bool Clcd2x24::OpenDevice()
{
    if (m_port.IsOpen())
        return true;
    if (m_reopen != 0) {
        --m_reopen;
        return false;
    }
    // Set before the attempt, so a failed open starts the pause without a branch of its own.
    m_reopen = kReopenCalls;
    return m_port.Open(kLcdName);
}

void Clcd2x24::ClearScreen()
{
    if (m_port.IsOpen())
        m_port.Control(OSAL_IOCTL_LCD_CLEAR, nullptr, 0);
}

void Clcd2x24::LoadCustomChars(const uint8_t* image64)
{
    if (m_port.IsOpen())
        m_port.Control(OSAL_IOCTL_LCD_LOAD_CHARS, image64, kCustomCharBytes);
}

void Clcd2x24::WriteAt(uint8_t column, uint8_t row, const uint8_t* bytes, uint8_t length)
{
    if (!m_port.IsOpen() || length == 0)
        return;
    // Column 9 of row 1 becomes position 0x10009.
    const uint32_t position = static_cast<uint32_t>(column) | static_cast<uint32_t>(row) << 16;
    // A short write counts as a failure too. The handle is closed so that the next cycles go
    // through OpenDevice and its pause instead of writing to a device that does not answer.
    if (!m_port.SetPosition(position) || m_port.Write(bytes, length) < length) {
        m_port.CloseHandle();
        m_reopen = kReopenCalls;
    }
}

// Both lines are sent in full, which overwrites the graph or annunciator cells; that is why
// DrawItem calls DrawGraph afterwards.
void Clcd2x24::WriteLines()
{
    WriteAt(0, 0, reinterpret_cast<const uint8_t*>(m_text.lines[0]), kTextColumns);
    WriteAt(0, 1, reinterpret_cast<const uint8_t*>(m_text.lines[1]), kTextColumns);
}

void Clcd2x24::SetDefaultAnnunciatorLayout()
{
    m_areaColumns = 4;
    m_areaRows = 2;
}

void Clcd2x24::SelectItem()
{
    if (m_builtInMode)
        return;
    const Group* g = m_group < m_groups.size() ? &m_groups[m_group] : nullptr;
    if (g != nullptr && m_item < g->items.size()) {
        // The cast loses nothing, because ParseGroupFile takes at most 255 items.
        m_itemCount = static_cast<uint8_t>(g->items.size());
        return;
    }
    // The position no longer names an item, for example after a reload with fewer items. With
    // m_item back at 0, CurrentItem gives the first item of the group, or the built-in date/time
    // if there is no group.
    m_itemCount = 1;
    m_builtInIndex = 0;
    m_item = 0;
}

void Clcd2x24::DrawItem()
{
    // A copy: the lists may change while other apps' registers are read.
    const DisplayItem item = CurrentItem();
    if (!(m_suppress & kSuppressLabels)) {
        const std::string label1 = FieldText(item.label1, sizeof item.label1);
        const std::string label2 = FieldText(item.label2, sizeof item.label2);
        Register r1{}, r2{};
        const bool is1 = ParseRegister(label1.c_str(), &r1) != 0;
        const bool is2 = ParseRegister(label2.c_str(), &r2) != 0;
        // Plain labels are drawn only on a redraw, but a label that names a register is read again
        // each time. Blank also wipes the value, which is put back below.
        if (is1 || is2 || m_redraw) {
            m_text.Blank();
            // A label is a register's value or its own text, to the line's end.
            auto draw = [&](const std::string& text, bool isRegister, const Register& r, auto column, auto row) {
                // A label in column 10 gets -14, for the 14 cells up to the edge.
                const int w = -(m_columns - column);
                if (isRegister)
                    FormatRegisterValue(r, column, row, w, item);
                else
                    FormatText(text, column, row, w);
            };
            if (!(m_suppress & kSuppressLabel1))
                draw(label1, is1, r1, item.label1Column, item.label1Row);
            if (!(m_suppress & kSuppressLabel2))
                draw(label2, is2, r2, item.label2Column, item.label2Row);
        }
    }
    if (!(m_suppress & kSuppressValue))
        FormatRegisterValue(item.value, item.valueColumn, item.valueRow, item.width, item);
    WriteLines();
    DrawGraph();
    // Cleared last, because DrawGraph still needs it to reload the glyphs or restart the samples.
    m_redraw = false;
}

void Clcd2x24::DrawGraph()
{
    const uint8_t both = kSuppressAnnunciators | kSuppressGraph;
    // One suppressed kind does not end the method; only both together do.
    if ((m_suppress & both) == both)
        return;
    const DisplayItem item = CurrentItem();
    const AreaLayout layout = AreaLayoutOfKind(item.kind);
    m_areaColumns = layout.columns;
    m_areaRows = layout.rows;
    // With a layout of 4 columns the last start column that fits is 20.
    if (item.areaColumn > m_columns - layout.columns || item.areaRow >= m_rows) {
        m_suppress |= kSuppressAnnunciators;
        return;
    }
    const float v = ReadFloatUnlocked(item.value);
    if (!IsGraphKind(item.kind)) {
        // Two limits of 0 mean that none are set. Otherwise a value below or above them sets the
        // code that RunCycle publishes in place of the group's character.
        if (item.lowLimit != 0 || item.highLimit != 0) {
            if (v < item.lowLimit)
                m_ownCode = 2;
            else if (v > item.highLimit)
                m_ownCode = 1;
        }
        RefreshAnnunciators();
        return;
    }
    // When the samples have not changed, the image rendered earlier is kept and loaded again.
    if (UpdateGraphSamples(item, v)) {
        const bool filled = item.graphMode == kGraphLevel || item.graphMode == kGraphBar;
        const GraphRender r{item.kind,      item.graphMode, item.lowLimit, item.highLimit,
                            static_cast<uint8_t>(filled ? 0 : item.lineWidth), item.direction != 0,
                            item.frameBits};
        RenderGraph(m_samples, m_sampleCount, r, m_image);
    }
    // A graph uses the same eight custom characters as the annunciator glyphs, so both cannot be
    // shown at once.
    m_suppress |= kSuppressAnnunciators;
    LoadCustomChars(m_image);
    if (item.kind == 1) {
        // This kind takes two rows, so a start in the last row is moved up: on this display row 1
        // becomes 0.
        const uint8_t row = item.areaRow >= m_rows - 1 ? static_cast<uint8_t>(m_rows - 2) : item.areaRow;
        const uint8_t upper[4] = {0, 2, 4, 6};
        const uint8_t lower[4] = {1, 3, 5, 7};
        WriteAt(item.areaColumn, row, upper, 4);
        WriteAt(item.areaColumn, static_cast<uint8_t>(row + 1), lower, 4);
    } else {
        // The other graph kinds lay the eight characters side by side in one row.
        const uint8_t cells[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        WriteAt(item.areaColumn, item.areaRow, cells, 8);
    }
}

void Clcd2x24::EnterSleep()
{
    if (m_disabled)
        return;
    AppLockHold lock(this);
    ClearScreen();
    static const char kSleep[] = "SLEEP";
    WriteAt(9, 0, reinterpret_cast<const uint8_t*>(kSleep), 5);
    char date[65] = {};
    const int holds = AccessUnlockAll(this, nullptr);
    const int n = GetRegString(0, 0, 3, date);
    AccessRelock(this, holds, nullptr);
    // A text of 17 characters starts at column 3, as (24 - 17) / 2. A negative result counts as
    // length 0, for which WriteAt does nothing.
    const int length = n > m_columns ? m_columns : (n < 0 ? 0 : n);
    WriteAt(static_cast<uint8_t>((m_columns - length) / 2), 1, reinterpret_cast<const uint8_t*>(date),
            static_cast<uint8_t>(length));
}
