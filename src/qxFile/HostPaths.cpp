/*
 * Turns a path sent by a host into a full device path plus the access the host gets to it. The raw
 * text is checked for characters that are never allowed, then a drive letter or the leading
 * components pick a base tree, and the rest is resolved on a stack that cannot rise above that
 * base. The result is walked on the real file system to turn down symbolic links, then normalised
 * and tested for writability. Refusals go through one helper, so the caller's output is empty
 * whenever the answer is Refused.
 */
#include "qxFile/HostPaths.h"

#include <cctype>
#include <vector>

#include "osal/osal_file.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/PathParts.h"
#include "qxFile/qxFile.h"
#include "qxFile/qxFileInternal.h"

namespace {

using Parts = std::vector<std::string>;

bool IsSep(char c) { return IsPathSeparator(c); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes from 0x80 up.
std::string Lower(const std::string& s)
{
    std::string r(s);
    for (char& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

Parts Split(const std::string& s) { return SplitPathParts(s); }

bool Leads(const Parts& parts, std::initializer_list<const char*> names)
{
    if (parts.size() < names.size())
        return false;
    size_t i = 0;
    for (const char* n : names)
        if (Lower(parts[i++]) != Lower(n))
            return false;
    return true;
}

bool BadCharacter(unsigned char c)
{
    // The byte must arrive unsigned: as a signed char, one from 0x80 up would compare below 0x20
    // and names outside ASCII would be refused.
    return c < 0x20 || c == 0x7F || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

// A name hosts never touch: the layer's own files.
bool Reserved(const std::string& name)
{
    if (IsDosAttributeTable(NVX_String(name.c_str())))
        return true;
    return qxfile::IsReplaceLeftover(NVX_String(name.c_str()));
}

HostPathAccess Refuse(NVX_String* out)
{
    if (out)
        *out = NVX_String();
    return HostPathAccess::Refused;
}

}  // namespace

HostPathAccess TranslateHostPath(const std::string& hostPath, NVX_String* out)
{
    for (char c : hostPath)
        if (BadCharacter(static_cast<unsigned char>(c)))
            return Refuse(out);

    // The tree the path is placed in (its components) and the rest.
    Parts base;
    std::string rest = hostPath;
    HostPathAccess access = HostPathAccess::ReadWrite;
    if (hostPath.size() < 3) {
        base = {"qxData"};
    } else if (hostPath[1] == ':') {
        const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(hostPath[0])));
        if (drive == 'S')
            base = {"qxData"};
        else if (drive == 'C')
            base = {"Flash", "qxCold"};
        else
            return Refuse(out);
        rest = hostPath.substr(2);
    } else {
        const Parts parts = Split(hostPath);
        const bool rooted = IsSep(hostPath[0]);
        if (!rooted && Leads(parts, {"qxCold"})) {
            base = {"Flash", "qxCold"};
            // The match was made on split components, but the cut takes six characters of raw
            // text. For ".\qxCold\x" it leaves "ld\x", which does not begin with a separator, so
            // the check further down refuses the path.
            rest = hostPath.substr(6);
        } else if (!rooted && Leads(parts, {"qxData"})) {
            base = {"qxData"};
            rest = hostPath.substr(6);
        } else if (rooted && Leads(parts, {"SD Card"})) {
            base = {"SD Card"};
        } else if (rooted && Leads(parts, {"Flash", "Factory"})) {
            base = {"Flash", "Factory"};
            access = HostPathAccess::ReadOnly;
        } else if (rooted && Leads(parts, {"Flash", "App"})) {
            base = {"Flash", "App"};
            access = HostPathAccess::ReadOnly;
        } else if (rooted && Leads(parts, {"opt", "Quorralix"})) {
            base = {"opt", "Quorralix"};
            access = HostPathAccess::ReadOnly;
        } else {
            base = {"qxData"};
        }
        // "qxColdX" is no "qxCold": the prefix must end its component.
        if (!rooted && (Leads(parts, {"qxCold"}) || Leads(parts, {"qxData"})) && !rest.empty() && !IsSep(rest[0]))
            return Refuse(out);
    }
    if (rest.find(':') != std::string::npos)
        return Refuse(out);

    // The tree's own components in front are its spelling, not a subtree.
    Parts body = Split(rest);
    // Counts how much of the base the text repeats. "S:\qxData\x" drops one component and gives
    // "\qxData\x"; "C:\Flash\x" matches only one of two, so nothing is dropped and it gives
    // "\Flash\qxCold\Flash\x".
    size_t skip = 0;
    while (skip < base.size() && skip < body.size() && Lower(body[skip]) == Lower(base[skip]))
        ++skip;
    if (skip != base.size())
        skip = 0;
    Parts stack;
    for (size_t i = skip; i < body.size(); ++i) {
        if (body[i] == "..") {
            if (stack.empty())
                return Refuse(out);
            stack.pop_back();
        } else {
            // Tested as each name is met, so a reserved name is refused even when a later ".."
            // would have removed it again.
            if (Reserved(body[i]))
                return Refuse(out);
            stack.push_back(body[i]);
        }
    }

    std::string full;
    for (const std::string& c : base)
        full += "\\" + c;
    // No component below the tree's top may lead elsewhere.
    for (const std::string& c : stack) {
        full += "\\" + c;
        const std::string h = HostPath(NVX_String(full.c_str()));
        if (h.empty())
            return Refuse(out);
        const uint32_t a = OSAL_getFileAttributes(h.c_str());
        // Nothing exists here, so nothing deeper can be a link; this is how the path of a new file
        // gets through. The early stop leaves full half built, which is why it is put together
        // again below.
        if (a == OSAL_INVALID_FILE_ATTRIBUTES)
            break;
        if ((a & OSAL_FILE_ATTRIBUTE_SYMLINK) != 0)
            return Refuse(out);
    }
    full.clear();
    for (const std::string& c : base)
        full += "\\" + c;
    for (const std::string& c : stack)
        full += "\\" + c;
    NVX_String result(full.c_str());
    NVX_String normal;
    if (!NormalizePath(result, &normal))
        return Refuse(out);
    // Access is only lowered here: a tree marked read-only above stays read-only whatever this
    // check answers.
    if (!IsHostWritablePath(normal))
        access = HostPathAccess::ReadOnly;
    if (out)
        *out = normal;
    return access;
}
