// Play blocks: CSV files of the app directory replayed line by line into
// the blocks' column registers.
#include <cstdlib>
#include <cstring>

#include "commApp/CommLock.h"
#include "operApp/OperApp.h"
#include "osal/osal_debug.h"
#include "qxBaseApp/RegConvert.h"
#include "qxCommon/TimeUtils.h"
#include "qxFile/qxFile.h"

namespace {

bool Printable(char c)
{
    return c >= 0x20 && c <= 0x7E;
}

bool Graphic(char c)
{
    return c > 0x20 && c <= 0x7E;
}

}  // namespace

bool PlayNameAllowed(const char* name)
{
    // A leading separator would make the path absolute, so it is refused along with null and empty
    // names.
    if (name == nullptr || name[0] == 0 || name[0] == '\\' || name[0] == '/')
        return false;
    std::string part;
    for (const char* p = name;; ++p) {
        const char c = *p;
        if (c == ':')
            return false;
        if (c == '\\' || c == '/' || c == 0) {
            // A part is tested once its separator or the end is reached. Only a part of exactly
            // two dots is refused: "a/../b.csv" fails, "a..b.csv" passes.
            if (part == "..")
                return false;
            part.clear();
            if (c == 0)
                return true;
            continue;
        }
        if (!Printable(c))
            return false;
        part += c;
    }
}

// Columns left without a number become 0 instead of keeping the last line's value. With three
// columns, "1.5,,2" gives 1.5, 2 and 0, since the two commas count as one; ",5" gives 0, 5 and 0,
// because the first column finds no number before the comma.
void ParsePlayLine(const char* line, std::vector<PlayColumn>& columns)
{
    const char* p = line;
    for (PlayColumn& col : columns) {
        char* end = nullptr;
        const float v = std::strtof(p, &end);
        col.value = end != p ? v : 0.0f;
        p = end != p ? end : p;
        // Separators: commas and blanks, several in a row count as one;
        // a field that is no number is passed over.
        while (*p != 0 && *p != ',' && *p != ' ' && *p != '\t' && end == p && !(*p == '-' || *p == '.' || (*p >= '0' && *p <= '9')))
            ++p;
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
    }
}

void ParsePlayHeader(const char* line, std::vector<PlayColumn>& columns)
{
    const char* p = line;
    for (PlayColumn& col : columns) {
        std::memset(col.name, 0, sizeof col.name);
        size_t n = 0;
        // Only commas separate names, and an empty field keeps its place, unlike in value lines:
        // "A,,B" names the first and third columns. Names are cut at 64 characters so the last of
        // the 65 bytes stays zero.
        while (*p != 0 && *p != ',') {
            if (Printable(*p) && n < 64)
                col.name[n++] = *p;
            ++p;
        }
        if (*p == ',')
            ++p;
    }
}

bool CoperApp::PlayReadLine(PlayRun& run, std::string& line)
{
    char buf[kPlayLineMax];
    const uint32_t got = FileRead(run.file, buf, sizeof buf, run.offset);
    if (got == 0)
        return false;
    // The next read starts at run.offset, so only the bytes used up are added to it: for "1,2\n3"
    // n is 3 and the offset moves by 4, past the line feed.
    uint32_t n = 0;
    while (n < got && buf[n] != '\n')
        ++n;
    // A longer line is taken in pieces of kPlayLineMax characters.
    run.offset += n < got ? n + 1 : got;
    line.assign(buf, n);
    // The parsers take a C string, which a zero byte would end early.
    for (char& c : line)
        if (c == 0)
            c = ' ';
    return true;
}

bool CoperApp::PlayOpen(PlayRecord& r, PlayRun& run)
{
    char name[65] = {};
    std::memcpy(name, r.file, 64);
    if (!PlayNameAllowed(name)) {
        r.openError = kPlayNameRefused;
        r.line = 0;
        return false;
    }
    std::string path = HoldPath("\\");
    for (const char* p = name; *p != 0; ++p)
        path += *p == '/' ? '\\' : *p;
    OSAL_FILE f = FileOpenRead(path.c_str());
    if (!FileHandleValid(f)) {
        r.openError = FileExists(path.c_str()) ? 1u : 34u;  // OSAL_ERROR, OSAL_ERR_NOENT
        r.line = 0;
        return false;
    }
    run.file = f;
    run.offset = 0;
    r.openError = 0;
    r.line = 0;
    return true;
}

void CoperApp::PlayRewind(uint16_t /*i*/, PlayRecord& r, PlayRun& run)
{
    // The file stays open. The line count must go back together with the offset, or the header
    // would not be recognised on the next pass.
    run.offset = 0;
    r.line = 0;
}

void CoperApp::StepPlay(uint16_t i, uint32_t cycle)
{
    if (i >= m_play.size())
        return;
    auto* r = reinterpret_cast<PlayRecord*>(Record(kOperPlay, i));
    if (r->runState == 2) {
        FileClose(m_play[i].file);
        return;
    }
    if (!IsRegisterNull(&r->control)) {
        // Copied, because the record may move while the lock is free.
        const Register control = r->control;
        bool c;
        {
            AppLockReleased released(this);
            c = GetRegU8(&control) != 0;
        }
        // The tables may have been re-sized while the lock was free.
        if (i >= m_play.size() || !m_kinds[kOperPlay].exists || i >= m_kinds[kOperPlay].count)
            return;
        r = reinterpret_cast<PlayRecord*>(Record(kOperPlay, i));
        // Bit 7 keeps the previous input so that edges can be seen. Mode 0 follows the level; 1
        // restarts from the top on a rise and stops while off; 2 starts on a rise, 3 on a fall, 4
        // on either. Modes 2 to 4 go on from the current offset.
        const uint8_t mode = r->controlMode & 0x7F;
        const bool last = (r->controlMode & 0x80) != 0;
        auto run0 = [&](uint8_t state) {
            r->runState = state;
            MarkDirty(kOperPlay);
        };
        bool ended = false;
        switch (mode) {
        case 0: run0(c ? 0 : 1); break;
        case 1:
            if (!c) {
                run0(1);
                r->controlMode = mode;
                ended = true;
            } else if (!last) {
                PlayRewind(i, *r, m_play[i]);
                run0(0);
            }
            break;
        case 2:
            if (c && !last)
                run0(0);
            break;
        case 3:
            if (!c && last) {
                run0(0);
                r->controlMode = mode;
                ended = true;
            }
            break;
        case 4:
            if (c != last)
                run0(0);
            break;
        default: break;
        }
        if (!ended)
            r->controlMode = static_cast<uint8_t>(mode | (c ? 0x80 : 0));
    }
    if (r->runState != 0)
        return;
    PlayRun& run = m_play[i];
    if (!IntervalBoundaryPassed(cycle, r->lastLineTime, r->interval))
        return;
    // A failed open leaves lastLineTime alone, so a later step can try again.
    if (!FileHandleValid(run.file) && !PlayOpen(*r, run))
        return;
    // A second end within one step means a whole pass held no data line; returning then keeps a
    // repeating file of plain text from looping for ever.
    int ends = 0;
    std::string line;
    for (;;) {
        if (!PlayReadLine(run, line)) {
            PlayRewind(i, *r, run);
            if (!r->repeat) {
                r->runState = 1;
                MarkDirty(kOperPlay);
                return;
            }
            if (++ends >= 2)
                return;
            continue;
        }
        r->line += 1;
        size_t at = 0;
        while (at < line.size() && !Graphic(line[at]))
            ++at;
        if (at == line.size())
            continue;
        const char first = line[at];
        // The first visible character decides whether this is a data line. Other lines are passed
        // over within the same step, so they cost no interval.
        if ((first >= '0' && first <= '9') || first == '-' || first == '.' || first == ',') {
            r->lastLineTime = cycle;
            ParsePlayLine(line.c_str() + at, run.columns);
            return;
        }
        if (r->line == 1 && r->columns != 0)
            ParsePlayHeader(line.c_str() + at, run.columns);
    }
}
