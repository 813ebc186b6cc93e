// Field texts applied to nodes, values looked up, text manifests, filters
// and version comparison.
#include <cstring>
#include <memory>

#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/PackageInternal.h"

using namespace pkgi;

// Key names run together without separators, because pkgReadTextManifest tests whether a key is a
// substring of this text. Fragments such as "Type" are therefore excluded as well.
const char* const kPkgExcludeGenerated = "SizeNumSubPkgsPackageTypeCRC32CMCRC32CUCSize";
const char* const kPkgExcludeWithName = "NameFilePathSizeNumSubPkgsPackageTypeCRC32CMCRC32CUCSize";

namespace {

// Keys the node generates itself. applyManifestField accepts but ignores them, so a text read back
// from a manifest cannot overwrite computed values.
const char* const kReserved[] = {"Size", "NumSubPkgs", "PackageType", "CRC32C", "MCRC32C"};

// Returns at least one element: empty text gives one empty string, and a trailing separator gives
// an empty last element. Callers have to skip those.
std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        const size_t e = text.find(sep, b);
        out.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            return out;
        b = e + 1;
    }
}

// key up to the first ':', value up to the next ':' or the end.
void KeyValue(const std::string& field, std::string* key, std::string* value)
{
    // "A:1:2" gives key "A" and value "1". Without a colon the whole field is the key and the
    // value is empty.
    const size_t c = field.find(':');
    *key = field.substr(0, c);
    if (c == std::string::npos) {
        value->clear();
        return;
    }
    const size_t e = field.find(':', c + 1);
    *value = field.substr(c + 1, e == std::string::npos ? std::string::npos : e - c - 1);
}

// Texts a reader searches manifests for: a field holding one after its key
// would be taken for the real field.
bool HoldsReaderText(const std::string& rest)
{
    for (const char* t : {"Size", "CRC32C", "MCRC32C", "FileMode:"})
        if (rest.find(t) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Colons are refused anywhere, not only after a drive letter, and an embedded NUL is refused
// because a C-string call would end the path there.
bool pkgIsSafeRelativePath(const std::string& path)
{
    if (path.empty() || IsSeparator(path[0]) || path.find(':') != std::string::npos ||
        path.find('\0') != std::string::npos)
        return false;
    size_t b = 0;
    for (;;) {
        size_t e = b;
        while (e < path.size() && !IsSeparator(path[e]))
            ++e;
        // Whole components are compared, so "a/../b" is refused while "a..b/c" passes. After a
        // trailing separator the last component is empty, which compare accepts at the end of the
        // string.
        if (path.compare(b, e - b, "..") == 0)
            return false;
        if (e >= path.size())
            return true;
        b = e + 1;
    }
}

// Keys are matched by substring and in this order, so "UCSize" is caught by the reserved "Size",
// and a key such as "ShortName" sets the node name. A new key has to be checked against the tests
// above it.
int applyManifestField(PackageNode* node, const std::string& key, const std::string& value)
{
    if (key.find("manifest") != std::string::npos)
        return 1;
    for (const char* r : kReserved)
        if (key.find(r) != std::string::npos)
            return 1;
    if (key.find("CType") != std::string::npos) {
        node->compressionType = value;
        return 1;
    }
    if (key.find("Name") != std::string::npos) {
        if (value.empty()) {
            node->name.clear();
            return 1;
        }
        const size_t s = value.find_last_of("/\\");
        node->name = s == std::string::npos ? value : value.substr(s + 1);
        // Only "File" nodes keep the directory part; on other nodes it is dropped. A FilePath
        // field that comes later in the same text replaces it.
        if (node->packageType == "File" && s != std::string::npos)
            node->filePath = value.substr(0, s + 1);
        return 1;
    }
    if (key.find("FilePath") != std::string::npos) {
        if (node->packageType == "File")
            node->filePath = value;
        return 1;
    }
    return 0;
}

// Fields take effect one by one. In "A:1;B", A is stored before B returns kPkgNoValue, and the
// rebuild is not reached; the create functions delete their node in that case.
int setManifestFields(PackageNode* node, const std::string& text)
{
    bool any = false;
    for (const std::string& field : Split(text, ';')) {
        if (field.empty())
            continue;
        std::string key, value;
        KeyValue(field, &key, &value);
        if (value.empty())
            return kPkgNoValue;
        // The tested part begins at the colon, so the key itself may hold such a text but nothing
        // after it may: "Note:Size 5" is refused.
        if (HoldsReaderText(field.substr(key.size())))
            return kPkgNoValue;
        any = true;
        // The whole field is stored, not only key and value, so "A:1:2" keeps its third part.
        if (applyManifestField(node, key, value) == 0)
            node->extraFields.push_back(field);
    }
    if (!any)
        return kPkgNothing;
    // Done once after all fields, since a rebuild runs up to the root.
    rebuildManifests(node);
    // a manifest the reader could not find the end of is refused
    return node->manifest.empty() || node->manifestSize > kPkgMaxManifest ? kPkgFail : kPkgOk;
}

int pkgSetManifestFields(PackageNode* node, const std::string& text)
{
    return node ? setManifestFields(node, text) : kPkgFail;
}

int getManifestBody(PackageNode* node, std::string* out)
{
    out->clear();
    const std::string& m = node->manifest;
    const size_t open = std::strlen(kOpen);
    // The last closing marker counts, so an earlier one inside the text does not cut the body
    // short. The length checks below keep the two markers from overlapping.
    const size_t close = m.rfind(kClose);
    if (m.size() < open + std::strlen(kClose) || close == std::string::npos || close < open)
        return kPkgFail;
    *out = m.substr(open, close - open);
    return kPkgOk;
}

int pkgGetManifest(PackageNode* node, std::string* out)
{
    if (!node) {
        out->clear();
        return kPkgFail;
    }
    return getManifestBody(node, out);
}

// Keys have to match exactly here, unlike in applyManifestField. The last match gives the value:
// "A:1;A:2" yields "2". A key that is present only without a value returns kPkgFail.
int pkgGetKeyValue(const std::string& text, const std::string& key, std::string* value)
{
    value->clear();
    bool found = false;
    for (const std::string& field : Split(text, ';')) {
        if (field.empty())
            continue;
        std::string k, v;
        KeyValue(field, &k, &v);
        if (k == key) {
            *value = v;
            found = found || !v.empty();
        }
    }
    return found ? kPkgOk : kPkgFail;
}

int pkgGetManifestValue(PackageNode* node, const std::string& key, std::string* value)
{
    value->clear();
    if (!node)
        return kPkgFail;
    std::string body;
    // The result can be ignored: on failure body is empty, and the lookup below then reports
    // kPkgFail.
    getManifestBody(node, &body);
    return pkgGetKeyValue(body, key, value);
}

// Reaches only extraFields; name, filePath and compressionType are not affected. Keys that match
// nothing still give kPkgOk.
int pkgRemoveManifestFields(PackageNode* node, const std::string& keys)
{
    if (!node)
        return kPkgFail;
    if (node->extraFields.empty())
        return kPkgNoExtraFields;
    bool emptied = false;
    for (const std::string& key : Split(keys, ';')) {
        if (key.empty())
            continue;
        for (std::string& f : node->extraFields) {
            std::string k, v;
            KeyValue(f, &k, &v);
            if (!f.empty() && k == key) {
                // Emptied in place, and only the first match for each listed key. To drop two
                // fields with the same key, the key has to be listed twice.
                f.clear();
                emptied = true;
                break;
            }
        }
    }
    if (emptied)
        rebuildManifests(node);
    return kPkgOk;
}

// Returns a cleaned field text ready for setManifestFields, or an empty one when the file cannot
// be read. At most kBlock bytes are read, so later fields are not seen.
std::string pkgReadTextManifest(const std::string& path, const char* exclusion)
{
    const OSAL_FILE f = OSAL_createFile(fsPlatformPath(path).c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ,
                                        OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        return "";
    std::string text(kBlock, '\0');
    uint32_t got = 0;
    if (OSAL_readFile(f, text.data(), kBlock, &got) != 0)
        got = 0;
    OSAL_closeFile(f);
    text.resize(got);
    std::string out;
    for (const std::string& field : Split(text, ';')) {
        std::string key, value;
        KeyValue(field, &key, &value);
        // An empty key is found in any text, so the empty pieces left by Split are dropped here
        // too.
        if (std::strstr(exclusion, key.c_str()) != nullptr)
            continue;
        // Only the first value is written back: "A:1:2" comes out as "A:1;".
        if (!value.empty())
            out += key + ":" + value + ";";
    }
    return out;
}

int pkgGetTextManifestValue(const std::string& path, const std::string& key, std::string* value)
{
    value->clear();
    if (!fsExists(path))
        return kPkgFail;
    // An empty exclusion lets generated keys such as Size through, so they can be queried as well.
    return pkgGetKeyValue(pkgReadTextManifest(path, ""), key, value);
}

// Compares the digit runs of both texts in turn and treats everything else as a separator. "4.5"
// against "4.10" gives 1, since 5 is less than 10 as a number.
int pkgCompareVersions(const std::string& a, const std::string& b)
{
    auto next = [](const std::string& s, size_t* pos, uint64_t* v) {
        while (*pos < s.size() && (s[*pos] < '0' || s[*pos] > '9'))
            ++*pos;
        if (*pos >= s.size())
            return false;
        *v = 0;
        while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9') {
            // Accumulation stops at twelve digits, which keeps the value far from overflow;
            // further digits are skipped and do not count.
            if (*v < 100000000000ull)
                *v = *v * 10 + static_cast<uint64_t>(s[*pos] - '0');
            ++*pos;
        }
        return true;
    };
    size_t pa = 0, pb = 0;
    bool compared = false;
    uint64_t va = 0, vb = 0;
    while (next(a, &pa, &va)) {
        if (!next(b, &pb, &vb)) {
            if (!compared)
                return -999;
            // A number missing in b counts as 0, so "1.0" against "1" is 0 and "1.2" against "1"
            // is -1. Extra numbers in b are not looked at: "1" against "1.2" is 0.
            vb = 0;
        }
        compared = true;
        if (vb < va)
            return -1;
        if (va < vb)
            return 1;
    }
    return compared ? 0 : -999;
}

namespace {

// > 0 when the device value is the greater; -999 for versions without digits.
int CompareEntry(bool versions, const std::string& device, const std::string& entry, bool prefix)
{
    // The entry goes first because pkgCompareVersions is positive when its second argument is the
    // greater one.
    if (versions)
        return pkgCompareVersions(entry, device);
    std::string d = device;
    // The device value is cut to the length of the entry, so an upper limit "12" still includes
    // "1234". Without prefix, texts of different length never count as equal.
    if (prefix)
        d = d.substr(0, entry.size());
    else if (d.size() != entry.size())
        return -1;
    const int c = d.compare(entry);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Returns 1 when the filter was evaluated and 0 when it was passed over, in which case *pass stays
// as it was. *pass is only ever cleared here, so several filters combine as a logical and.
int pkgApplyFilter(const std::string& key, const std::string& entries, const std::string& device, int* pass)
{
    const size_t f = key.find("_filter");
    if (f == std::string::npos)
        return 0;
    const std::string attribute = key.substr(0, f);
    const std::string suffix = key.substr(f);
    if (*pass == 0)
        return 0;
    std::string value;
    bool have = false;
    for (const std::string& field : Split(device, ';')) {
        std::string k, v;
        KeyValue(field, &k, &v);
        if (!field.empty() && k == attribute) {
            value = v;
            have = true;
            break;
        }
    }
    // A device text that does not mention the attribute neither passes nor fails the filter.
    if (!have)
        return 0;
    const bool versions = attribute.find("Version") != std::string::npos;
    // Also true for "_filter_orange", which contains "range"; both forms take their entries in
    // pairs.
    const bool range = suffix.find("range") != std::string::npos;
    const std::vector<std::string> list = Split(entries, ',');
    bool matched = false;
    for (size_t i = 0; i < list.size(); ++i) {
        // For versions, entries "1.0,2.0" and device "1.5" give 1 here and -1 for the upper limit.
        // That is a match for "_filter_range" and none for "_filter_orange".
        const int c1 = CompareEntry(versions, value, list[i], false);
        if (c1 == -999)
            return 0;
        bool match;
        if (range) {
            // Moves on to the upper limit of the pair; a lone last entry has none and ends the
            // loop without a match.
            if (++i >= list.size())
                break;
            const int c2 = CompareEntry(versions, value, list[i], true);
            if (c2 == -999)
                return 0;
            if (suffix.find("_filter_range") == 0)
                match = c1 >= 0 && c2 <= 0;
            else if (suffix.find("_filter_orange") == 0)
                match = c1 < 0 || c2 > 0;
            else
                match = false;
        } else if (suffix.find("_filter_lte") == 0) {
            match = c1 <= 0;
        } else {
            match = c1 == 0;
        }
        // One matching entry or pair is enough. The loop still runs on, so a later version entry
        // without digits makes the filter be passed over.
        matched = matched || match;
    }
    // With "_not" in the suffix a match excludes the device; otherwise the lack of one does.
    if (suffix.find("_not") != std::string::npos) {
        if (matched)
            *pass = 0;
    } else if (!matched) {
        *pass = 0;
    }
    return 1;
}

// Returns 1 when the device is accepted and 0 when it is not, so this is not a kPkg code. A
// manifest without device filters accepts each device.
int pkgCheckFilters(const std::string& manifest, const std::string& device)
{
    int pass = 1;
    for (const std::string& field : Split(manifest, ';')) {
        if (pass != 1)
            break;
        if (field.empty())
            continue;
        std::string key, value;
        KeyValue(field, &key, &value);
        // For "Model_filter:Device,A,B" the comma is at 6 and the scope is "Device". The entries
        // then start at 12 + 1 + 6 + 1 = 20, which is the "A".
        const size_t comma = value.find(',');
        const std::string scope = value.substr(0, comma);
        // A value without a comma has no entries and is skipped here, before the comma position is
        // used in the sum below.
        if (key.find("_filter") == std::string::npos || scope != "Device" || comma == std::string::npos)
            continue;
        // entries: after the scope's ',' up to the next ':'
        const size_t start = key.size() + 1 + comma + 1;
        const size_t end = field.find(':', start);
        const std::string entries = field.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entries.empty())
            pkgApplyFilter(key, entries, device, &pass);
    }
    return pass;
}
