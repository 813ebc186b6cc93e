// The file records a host sends in an 'X' session: the 82-byte file
// request of XPacket methods 10-14 (listings, reads, compressed reads,
// create, delete, rename, record reads through owning apps) and the
// file-write records of downloads (plain and compressed pieces), handled as
// the protocol's record layer hands them over, on a small data tree with a
// system-attribute file, a link that leads out of the tree, an attribute
// table taken from the input, and program and factory files.
//
// Input: byte 0 bit 0 a file-write record (else a file request), bit 1 the
// write level, bit 2 the record head {length, complement} is made here
// (else the input carries it); byte 1 the length n of the attribute table
// of "\files" that follows; then the record.
//
// Whatever an input did, nothing outside the trees hosts may change is
// touched, no file handle stays open, and the next input meets the tree as
// it was built.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "FuzzSupport.h"
#include "commApp/Protocol/qxProtocol/QxFileRequest.h"
#include "qxFile/DosAttributes.h"
#include "qxFile/qxFile.h"

namespace {

using qx::fuzz::FuzzRoot;
using qx::fuzz::ReadRootFile;
using qx::fuzz::RemoveRootPath;
using qx::fuzz::WriteRootFile;

void Put(const char* path, const std::string& text)
{
    WriteRootFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Build(const uint8_t* table, size_t tableLength)
{
    for (const char* p : {"/qxData", "/Flash/qxCold", "/SD Card"})
        RemoveRootPath(p);
    Put("/qxData/files/a.txt", std::string(3000, 'a'));
    Put("/qxData/files/b.txt", "bee");
    Put("/qxData/files/sub/inner.txt", "in");
    Put("/qxData/sys/system.cfg", "system");
    SetDosAttributes(NVX_String(L"\\qxData\\sys\\system.cfg"), kDosSystem);
    WriteRootFile("/qxData/files/.qxattr", table, tableLength);
    ::symlink((FuzzRoot() + "/outside").c_str(), (FuzzRoot() + "/qxData/link").c_str());
}

const char* const kGuarded[][2] = {
    {"/outside/victim.txt", "victim"},
    {"/Flash/Factory/f.cfg", "factory"},
    {"/Flash/App/Quorralix.exe", "program"},
    {"/etc/passwd", "root"},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzRoot();
    for (const auto& g : kGuarded)
        Put(g[0], g[1]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const size_t tableLength = std::min<size_t>(data[1], size - 2);
    Build(data + 2, tableLength);
    std::vector<uint8_t> record(data + 2 + tableLength, data + size);
    if ((mode & 4) != 0) {
        const uint16_t n = static_cast<uint16_t>(record.size());
        const uint16_t c = static_cast<uint16_t>(~n);
        const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(c),
                                 static_cast<uint8_t>(c >> 8)};
        record.insert(record.begin(), head, head + 4);
    }
    QxFileContext ctx;
    ctx.appDir = "\\Comm-1";
    ctx.writeLevel = (mode & 2) != 0;
    ctx.decompressLimit = 1 << 20;
    {
        SpoolBuffer out("\\Comm-1\\OutBuff");
        const uint32_t length = static_cast<uint32_t>(record.size());
        if ((mode & 1) != 0) {
            ExecuteFileWrite(ctx, record.data(), length);
        } else if (ProcessFileRequest(ctx, record.data(), length, out) == 0) {
            // The answer reads back whole.
            std::vector<uint8_t> b(4096);
            out.Rewind();
            uint32_t total = 0;
            while (const uint32_t got = out.Read(b.data(), static_cast<uint32_t>(b.size())))
                total += got;
            if (total != out.Size())
                std::abort();
            CompressOutBuff(ctx.appDir, out);
        }
    }
    for (const auto& g : kGuarded)
        if (ReadRootFile(g[0]) != g[1])
            std::abort();
    if (ReadRootFile("/qxData/sys/system.cfg") != "system" || FileOpenHandleCount() != 0)
        std::abort();
    return 0;
}
