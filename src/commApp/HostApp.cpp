/*
 * Keeps three identification strings of the host in one record and offers them as registers of
 * array 0. The constructor loads the record from the app directory, or fills in a default part
 * number and saves it. A register write changes the record under the app lock and then calls
 * WriteConfig, which saves a copy with the lock released. Register reads and writes of other
 * arrays go to CqxApp.
 */
#include "commApp/HostApp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commApp/CommLock.h"
#include "qxBaseApp/AppCatalog.h"
#include "qxFile/qxFile.h"

namespace {

constexpr uint8_t kHostType = 19;
constexpr uint16_t kHostVersion = 1;
constexpr const char* kHostFile = "\\Host.cfg";

// Takes size - 1 bytes from in whatever they hold, so the caller must supply at least that many:
// 31 for the name, 32 for the text, 64 for the part number. The last byte stays zero and ends the
// string.
void StoreField(char* field, size_t size, const void* in)
{
    std::memset(field, 0, size);
    std::memcpy(field, in, size - 1);
}

}  // namespace

ChostApp::ChostApp(uint8_t slot, char* rowText65, char* options65) : CqxApp(slot, rowText65, options65)
{
    m_type = kHostType;
    m_version = kHostVersion;
    AssignInstance();
    if (m_appDir == nullptr)
        MakeAppDir("Host", m_instance, rowText65);
    // Without a directory the path stays empty, no file is opened and the app runs on its defaults
    // in memory.
    const std::string path = m_appDir ? std::string(m_appDir) + kHostFile : std::string();
    FileHeader3 h{};
    OSAL_FILE f = path.empty() ? OSAL_INVALID_FILE : OpenHeader3(path.c_str(), &h);
    if (FileHandleValid(f)) {
        FileRead(f, &m_record, sizeof m_record);
        FileClose(f);
        // A stored field may be full to its last byte, and the string functions used later need
        // the terminator.
        m_record.name[sizeof m_record.name - 1] = 0;
        m_record.text[sizeof m_record.text - 1] = 0;
        m_record.partNumber[sizeof m_record.partNumber - 1] = 0;
        return;
    }
    AppTypeDescriptor d{};
    // A catalog number of 1234 gives "0001234-001". If the lookup fails, the field stays empty and
    // the record is saved all the same.
    if (GetAppTypeDescriptor(m_type, &d))
        std::snprintf(m_record.partNumber, sizeof m_record.partNumber, "%07u-%03u",
                      static_cast<unsigned>(d.partNumber), 1u);
    WriteConfig();
}

void ChostApp::WriteConfig()
{
    HostRecord copy{};
    {
        AppLockHold lock(this);
        copy = m_record;
    }
    if (m_appDir == nullptr)
        return;
    // The copy is complete, so the record may change while the file is written. Header and record
    // go out as one buffer in one atomic write.
    AppLockReleased released(this);
    const std::string path = std::string(m_appDir) + kHostFile;
    uint8_t bytes[sizeof(FileHeader3) + sizeof(HostRecord)];
    const FileHeader3 h{m_type, m_version};
    std::memcpy(bytes, &h, sizeof h);
    std::memcpy(bytes + sizeof h, &copy, sizeof copy);
    FileWriteAtomic(path.c_str(), bytes, sizeof bytes);
}

int ChostApp::RegisterType(uint8_t array, uint16_t index)
{
    if (array == GetTimingArray())
        return CqxApp::RegisterType(array, index);
    return array == 0 ? RegTypeSTRING : RegTypeInvalid;
}

int ChostApp::RegisterSize(uint8_t array, uint16_t index)
{
    if (array == GetTimingArray())
        return CqxApp::RegisterSize(array, index);
    return array == 0 ? 65 : 0;
}

int ChostApp::RegisterGet(uint8_t array, uint16_t index, void* out, const RegAccess& access)
{
    if (array != 0)
        return CqxApp::RegisterGet(array, index, out, access);
    AppLockHold lock(this, kRegisterLockMs);
    if (!lock || out == nullptr)
        return 0;
    switch (index) {
    case 0: {
        // An empty name reads as "Host", as in GetName, but the default is not stored.
        char name[32] = {};
        if (m_record.name[0] != 0)
            std::memcpy(name, m_record.name, sizeof name - 1);
        else
            std::snprintf(name, sizeof name, "%s", "Host");
        return RegPut(out, access, name, sizeof name);
    }
    case 1: return RegPut(out, access, m_record.text, 32);
    case 2: return RegPut(out, access, m_record.partNumber, sizeof m_record.partNumber);
    default: return 0;
    }
}

int ChostApp::RegisterSet(uint8_t array, uint16_t index, const void* in, const RegAccess& access)
{
    if (array != 0)
        return CqxApp::RegisterSet(array, index, in, access);
    if (in == nullptr)
        return 0;
    int n = 0;
    {
        AppLockHold lock(this, kRegisterLockMs);
        if (!lock)
            return 0;
        switch (index) {
        case 0: StoreField(m_record.name, sizeof m_record.name, in); n = 32; break;
        case 1: StoreField(m_record.text, sizeof m_record.text, in); n = 32; break;
        case 2: StoreField(m_record.partNumber, sizeof m_record.partNumber, in); n = 65; break;
        default: return 0;
        }
    }
    // Stands outside the block, so this method's own hold on the lock has ended before the save. A
    // refused index has returned earlier and writes nothing.
    WriteConfig();
    return n;
}

int ChostApp::GetPartNumber(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    std::snprintf(out65, 65, "%s", m_record.partNumber);
    return static_cast<int>(std::strlen(out65));
}

int ChostApp::GetName(char* out65)
{
    if (out65 == nullptr)
        return 0;
    AppLockHold lock(this, kRegisterLockMs);
    // The returned count includes the terminator, so the default name gives 5.
    std::snprintf(out65, 65, "%.31s", m_record.name[0] != 0 ? m_record.name : "Host");
    return static_cast<int>(std::strlen(out65)) + 1;
}

int ChostApp::SetName(const char* text)
{
    return StoreText(m_record.name, text);
}

bool ChostApp::GetText(char* out)
{
    CopyText(m_record.text, out);
    return true;
}

int ChostApp::SetText(const char* text)
{
    return StoreText(m_record.text, text);
}
