/*
 * Keeps the DOS attribute bits selected by kDosStored in a text table inside the directory of the
 * entry they belong to, and merges them with the directory and read-only bits of the file system
 * when attributes are read. A change reads the whole table, edits its rows in memory and writes it
 * back under one process-wide lock. Rows are tied to a file by name alone, so a delete or rename
 * needs ForgetDosAttributes or MoveDosAttributes as well, or the row stays under the old name.
 */
#include "qxFile/DosAttributes.h"

#include <mutex>

#include "osal/osal_file.h"
#include "qxFile/qxFile.h"
#include "qxFile/qxFileInternal.h"

const wchar_t* const kDosAttributeTable = L".qxattr";

namespace {

// A table never grows past this; what lies beyond is not read.
constexpr uint32_t kTableMax = 256 * 1024;

// One lock serves the tables of all directories, so a move between two directories needs no lock
// order. ReadTable and WriteTable do not take it themselves; their callers hold it across the
// whole read and write, otherwise two changes could overwrite each other.
std::recursive_mutex& TableLock()
{
    static std::recursive_mutex m;
    return m;
}

// Splits a normalized path at its last backslash: "\a\b\" gives "\a" and "b", and "\a" gives "\"
// and "a". The root has no name of its own, so it returns false and can have no row.
bool SplitPath(const NVX_String& full, NVX_String* dir, std::string* name)
{
    NVX_String n;
    if (!NormalizePath(full, &n))
        return false;
    if (n.GetLength() > 1 && n.GetAt(n.GetLength() - 1) == L'\\')
        n = n.Left(n.GetLength() - 1);
    const int slash = n.ReverseFind(L'\\');
    if (slash < 0 || slash + 1 >= n.GetLength())
        return false;
    *dir = slash == 0 ? NVX_String(L"\\") : n.Left(slash);
    *name = n.Mid(slash + 1).Narrow();
    return true;
}

NVX_String TablePath(const NVX_String& dir) { return qxfile::Child(dir, NVX_String(kDosAttributeTable)); }

// A table that is missing or cannot be opened reads as no rows, which is the normal state of a
// directory without stored attributes.
std::vector<DosAttributeRow> ReadTable(const NVX_String& dir)
{
    const std::string h = HostPath(TablePath(dir));
    if (h.empty())
        return {};
    OSAL_FILE f = OSAL_createFile(h.c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ | OSAL_SHARE_WRITE,
                                  OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        return {};
    std::string text;
    char buf[4096];
    while (text.size() < kTableMax) {
        uint32_t got = 0;
        if (OSAL_readFile(f, buf, sizeof buf, &got) != 0 || got == 0)
            break;
        text.append(buf, got);
    }
    OSAL_closeFile(f);
    // The size is checked before each read, so after short reads the last piece can carry the text
    // past the limit.
    if (text.size() > kTableMax)
        text.resize(kTableMax);
    return ParseDosAttributeTable(text);
}

bool WriteTable(const NVX_String& dir, const std::vector<DosAttributeRow>& rows)
{
    NVX_String path = TablePath(dir);
    // No rows means no table: the file is deleted instead of being left empty.
    if (rows.empty())
        return qxfile::DeleteFileFull(path);
    const std::string text = FormatDosAttributeTable(rows);
    // A text that ReadTable would cut off is refused here, and the table on disk stays as it was.
    if (text.size() > kTableMax)
        return false;
    return FileWriteAtomic(path, text.data(), static_cast<uint32_t>(text.size()), kFileAttrNormal, true);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A row is one line that ends at the line feed, so a name holding a line break would split into
// two rows. Separators and the dot names are refused because a row stands for a single entry of
// its directory.
bool StorableName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '\n' || c == '\r' || c == 0 || c == '\\' || c == '/')
            return false;
    return true;
}

}  // namespace

bool IsDosAttributeTable(const NVX_String& name) { return name == NVX_String(kDosAttributeTable); }

// Reads rows of two hex digits, a space and the name, which may itself contain spaces. Lines that
// do not fit this form are skipped without failing the rest.
std::vector<DosAttributeRow> ParseDosAttributeTable(const std::string& text)
{
    std::vector<DosAttributeRow> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();  // a last line without its end still counts
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // Four characters are the shortest valid row: two digits, the space and a one-character
        // name.
        if (line.size() < 4 || line[2] != ' ')
            continue;
        const int hi = HexDigit(line[0]);
        const int lo = HexDigit(line[1]);
        if (hi < 0 || lo < 0)
            continue;
        DosAttributeRow row;
        row.name = line.substr(3);
        // The digits "2" and "4" give 2 << 4 | 4 = 0x24 before the mask drops bits that are not
        // stored. A row left with 0 says nothing and is skipped below.
        row.attributes = static_cast<uint8_t>((hi << 4 | lo) & kDosStored);
        if (!StorableName(row.name) || row.attributes == 0)
            continue;
        bool replaced = false;
        for (DosAttributeRow& r : rows)
            if (r.name == row.name) {
                r.attributes = row.attributes;  // the last line of a name holds
                replaced = true;
            }
        if (!replaced)
            rows.push_back(std::move(row));
    }
    return rows;
}

std::string FormatDosAttributeTable(const std::vector<DosAttributeRow>& rows)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const DosAttributeRow& r : rows) {
        // Leaves out what the parser would skip anyway, so written rows read back unchanged.
        if (!StorableName(r.name) || (r.attributes & kDosStored) == 0)
            continue;
        const uint8_t a = r.attributes & kDosStored;
        text += kHex[a >> 4];
        text += kHex[a & 15];
        text += ' ';
        text += r.name;
        text += '\n';
    }
    return text;
}

std::vector<DosAttributeRow> LoadDosAttributeTable(const NVX_String& fullDir)
{
    NVX_String dir;
    if (!NormalizePath(fullDir, &dir))
        return {};
    if (dir.GetLength() > 1 && dir.GetAt(dir.GetLength() - 1) == L'\\')
        dir = dir.Left(dir.GetLength() - 1);
    std::lock_guard<std::recursive_mutex> g(TableLock());
    return ReadTable(dir);
}

// Works on a table the caller has already loaded, so a whole directory can be listed with one
// LoadDosAttributeTable instead of one file read per entry.
uint8_t DosAttributesOfEntry(const std::vector<DosAttributeRow>& table, const std::string& name,
                             uint32_t fileSystemAttributes)
{
    uint8_t r = 0;
    if ((fileSystemAttributes & OSAL_FILE_ATTRIBUTE_DIRECTORY) != 0)
        r |= kDosDirectory;
    if ((fileSystemAttributes & OSAL_FILE_ATTRIBUTE_READONLY) != 0)
        r |= kDosReadOnly;
    for (const DosAttributeRow& row : table)
        if (row.name == name)
            r |= row.attributes;
    return r;
}

bool GetDosAttributes(const NVX_String& fullPath, uint8_t* attributes)
{
    NVX_String dir;
    std::string name;
    const uint32_t a = qxfile::Attributes(fullPath);
    if (a == OSAL_INVALID_FILE_ATTRIBUTES)
        return false;
    uint8_t r = 0;
    if ((a & OSAL_FILE_ATTRIBUTE_DIRECTORY) != 0)
        r |= kDosDirectory;
    if ((a & OSAL_FILE_ATTRIBUTE_READONLY) != 0)
        r |= kDosReadOnly;
    // When the path cannot be split, as for the root, the file system bits alone are the answer
    // and the call still succeeds.
    if (SplitPath(fullPath, &dir, &name)) {
        std::lock_guard<std::recursive_mutex> g(TableLock());
        for (const DosAttributeRow& row : ReadTable(dir))
            if (row.name == name)
                r |= row.attributes;
    }
    if (attributes != nullptr)
        *attributes = r;
    return true;
}

bool HasDosSystemAttribute(const NVX_String& fullPath)
{
    uint8_t a = 0;
    return GetDosAttributes(fullPath, &a) && (a & kDosSystem) != 0;
}

// Stores only the kDosStored bits and ignores the others without an error. The entry must exist,
// and the table file itself cannot have a row.
bool SetDosAttributes(const NVX_String& fullPath, uint8_t attributes)
{
    NVX_String dir;
    std::string name;
    if (qxfile::Attributes(fullPath) == OSAL_INVALID_FILE_ATTRIBUTES || !SplitPath(fullPath, &dir, &name) ||
        !StorableName(name) || IsDosAttributeTable(NVX_String(name.c_str())))
        return false;
    const uint8_t stored = attributes & kDosStored;
    std::lock_guard<std::recursive_mutex> g(TableLock());
    std::vector<DosAttributeRow> rows = ReadTable(dir);
    bool found = false;
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->name != name)
            continue;
        found = true;
        // An unchanged value returns before any write, so setting the same attributes again does
        // not touch the disk.
        if (it->attributes == stored)
            return true;
        if (stored == 0)
            rows.erase(it);
        else
            it->attributes = stored;
        // Erasing invalidates the iterator, so the loop must end here.
        break;
    }
    if (!found) {
        if (stored == 0)
            return true;
        rows.push_back(DosAttributeRow{name, stored});
    }
    return WriteTable(dir, rows);
}

void ForgetDosAttributes(const NVX_String& fullPath)
{
    NVX_String dir;
    std::string name;
    if (!SplitPath(fullPath, &dir, &name) || IsDosAttributeTable(NVX_String(name.c_str())))
        return;
    std::lock_guard<std::recursive_mutex> g(TableLock());
    std::vector<DosAttributeRow> rows = ReadTable(dir);
    for (auto it = rows.begin(); it != rows.end(); ++it)
        if (it->name == name) {
            rows.erase(it);
            // The table is written only when a row was really removed; forgetting an unknown name
            // costs just the read.
            WriteTable(dir, rows);
            return;
        }
}

void MoveDosAttributes(const NVX_String& fromFullPath, const NVX_String& toFullPath)
{
    NVX_String fromDir, toDir;
    std::string fromName, toName;
    if (!SplitPath(fromFullPath, &fromDir, &fromName) || !SplitPath(toFullPath, &toDir, &toName) ||
        IsDosAttributeTable(NVX_String(fromName.c_str())))
        return;
    std::lock_guard<std::recursive_mutex> g(TableLock());
    std::vector<DosAttributeRow> from = ReadTable(fromDir);
    // Stays 0 when the source has no row; the target then loses its old row and gets none.
    uint8_t carried = 0;
    for (auto it = from.begin(); it != from.end(); ++it)
        if (it->name == fromName) {
            carried = it->attributes;
            from.erase(it);
            // Must be written before the target table is read. In a rename within one directory
            // both are the same file, and reading it earlier would bring the source row back with
            // the second write.
            WriteTable(fromDir, from);
            break;
        }
    // The target's old entry goes with the file the move replaced.
    std::vector<DosAttributeRow> to = ReadTable(toDir);
    bool changed = false;
    for (auto it = to.begin(); it != to.end(); ++it)
        if (it->name == toName) {
            to.erase(it);
            changed = true;
            break;
        }
    // The row is added under the new name only after the old one is gone, so a name never has two
    // rows.
    if (carried != 0 && StorableName(toName)) {
        to.push_back(DosAttributeRow{toName, carried});
        changed = true;
    }
    if (changed)
        WriteTable(toDir, to);
}
