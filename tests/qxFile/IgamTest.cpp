// The IGAM container against Python's zlib both ways, its header checks,
// its bounds, and a large file compressed with bounded memory.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qxFile/IgamCompressor.h"
#include "qxFile/qxFile.h"
#include "support/DeviceCommand.h"
#include "support/TempRoot.h"

namespace qx::test {
namespace {

// Packs and unpacks IGAM containers through files and through buffers, checks both directions
// against python3, and then tries foreign, damaged and very large input. A container is a twelve
// byte header, made of the letters IGAM, the unpacked length and a CRC, followed by a zlib stream.
// The CRC covers the unpacked data and starts from 0xdeadbeef instead of zero. Pattern makes
// repeatable input from a seed, the fixture's helpers convert between device paths, and the tests
// compare the bytes through the temporary root.
std::string Pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // The generator also steps on bytes that take a letter, so a byte depends only on the seed
        // and its index. Of 97 bytes in a row, the first 60 cycle through 'a' to 'w' and the other
        // 37 take bits 16 to 23 of x. Unsigned arithmetic wraps, so the overflow is well defined.
        x = x * 1103515245u + 12345u;
        // Runs of text with noise: compresses, but not to nothing.
        s[i] = static_cast<char>((i % 97) < 60 ? 'a' + (i % 23) : (x >> 16));
    }
    return s;
}

class IgamTest : public TempRootTest {
protected:
    // Runs python3 on a script; true when it exits 0.
    bool Python(const std::string& script)
    {
        const std::string file = root.host("/igam.py");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before python3 reads it.
        std::ofstream(file) << script;
        // A failed assert or an uncaught exception in the script ends python3 with a nonzero
        // status, so the scripts report their findings through this value alone.
        return std::system(("python3 " + file).c_str()) == 0;
    }
    OSAL_FILE Open(const char* path)
    {
        OSAL_FILE f = FileOpen(path);
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a handle.
        EXPECT_TRUE(FileHandleValid(f)) << path;
        return f;
    }
    OSAL_FILE Create(const char* path)
    {
        OSAL_FILE f = FileCreate(path, kFileAttrNormal);
        EXPECT_TRUE(FileHandleValid(f)) << path;
        return f;
    }
    int CompressPath(const char* from, const char* to)
    {
        OSAL_FILE in = Open(from), out = Create(to);
        IgamCompressor c;
        // The result is kept until both handles are closed, so a failed run leaves nothing open
        // and the caller can read the output from the host.
        const int r = c.CompressFile(in, out);
        FileClose(in);
        FileClose(out);
        return r;
    }
    int DecompressPath(const char* from, const char* to, uint64_t limit = kIgamDefaultLimit)
    {
        OSAL_FILE in = Open(from), out = Create(to);
        IgamCompressor c;
        // The limit belongs to the compressor object and has to be set before the call it should
        // bound.
        c.SetOutputLimit(limit);
        const int r = c.DecompressFile(in, out);
        FileClose(in);
        FileClose(out);
        return r;
    }
};

TEST_F(IgamTest, PythonReadsWhatTheDeviceWrites)
{
    // The sizes cover nothing, a single byte, both sides of 16384 and a longer length that is not
    // a multiple of it.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{200001}}) {
        const std::string data = Pattern(size, 7);
        root.write("/qxData/plain.bin", data);
        // The script reads the length and the CRC as little-endian 32-bit numbers from bytes 4 to
        // 11 and the stream from byte 12 on. zlib.decompress raises an error on an incomplete
        // stream, so a cut container fails before the asserts are reached.
        ASSERT_EQ(CompressPath("\\plain.bin", "\\packed.igam"), 0) << size;
        ASSERT_TRUE(Python("import zlib,struct\n"
                           "d=open('" + root.host("/qxData/packed.igam") + "','rb').read()\n"
                           "assert d[:4]==b'IGAM'\n"
                           "n,c=struct.unpack('<II',d[4:12])\n"
                           "u=zlib.decompress(d[12:])\n"
                           "assert len(u)==n and zlib.crc32(u,0xdeadbeef)==c\n"
                           "assert u==open('" + root.host("/qxData/plain.bin") + "','rb').read()\n"))
            << size;
    }
    // An empty remainder: the header with the seed as CRC, an empty stream.
    root.write("/qxData/none.bin", "");
    ASSERT_EQ(CompressPath("\\none.bin", "\\none.igam"), 0);
    const std::string none = root.read("/qxData/none.igam");
    ASSERT_GE(none.size(), 12u);
    // The CRC of no data is its seed, stored with the lowest byte first as EF BE AD DE. The
    // explicit length of 12 is needed because the string would otherwise end at the first zero
    // byte.
    EXPECT_EQ(none.substr(0, 12), std::string("IGAM\0\0\0\0\xef\xbe\xad\xde", 12));
}

TEST_F(IgamTest, TheDeviceReadsWhatPythonWrites)
{
    const std::string data = Pattern(100000, 3);
    root.write("/qxData/orig.bin", data);
    // Python packs at level 1 here, so the device has to read a stream that it did not choose the
    // settings for.
    ASSERT_TRUE(Python("import zlib,struct\n"
                       "u=open('" + root.host("/qxData/orig.bin") + "','rb').read()\n"
                       "open('" + root.host("/qxData/py.igam") + "','wb').write(b'IGAM'+struct.pack('<II',len(u),"
                       "zlib.crc32(u,0xdeadbeef))+zlib.compress(u,1))\n"));
    ASSERT_EQ(DecompressPath("\\py.igam", "\\out.bin"), 0);
    EXPECT_EQ(root.read("/qxData/out.bin"), data);
    const std::string packed = root.read("/qxData/py.igam");
    std::string buf(data.size(), '\0');
    // The size goes in as the room in the buffer and comes back as the number of bytes written.
    // The room is exactly the unpacked size, so unpacking must manage without any spare bytes.
    uint32_t n = static_cast<uint32_t>(buf.size());
    IgamCompressor c;
    ASSERT_EQ(c.DecompressBuffer(reinterpret_cast<const uint8_t*>(packed.data()), static_cast<uint32_t>(packed.size()),
                                 reinterpret_cast<uint8_t*>(buf.data()), &n),
              0);
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(buf, data);
    // And a buffer the device packs unpacks in Python.
    std::string out(data.size() + 64, '\0');
    uint32_t m = static_cast<uint32_t>(out.size());
    ASSERT_EQ(c.CompressBuffer(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                               reinterpret_cast<uint8_t*>(out.data()), &m),
              0);
    // Only the first m bytes are the container; the rest of the buffer is unused filling.
    root.write("/qxData/buf.igam", out.substr(0, m));
    EXPECT_TRUE(Python("import zlib,struct\n"
                       "d=open('" + root.host("/qxData/buf.igam") + "','rb').read()\n"
                       "n,c=struct.unpack('<II',d[4:12]); u=zlib.decompress(d[12:])\n"
                       "assert d[:4]==b'IGAM' and len(u)==n==100000 and zlib.crc32(u,0xdeadbeef)==c\n"));
}

TEST_F(IgamTest, OtherInputIsCopiedUnchanged)
{
    // None of these starts with the four letters: one is empty, one stops after three of them, one
    // has them further in, and the pattern begins with "ab".
    for (const std::string& text : {std::string(), std::string("IGA"), std::string("not IGAM at all"),
                                    Pattern(40000, 9)}) {
        root.write("/qxData/raw.bin", text);
        ASSERT_EQ(DecompressPath("\\raw.bin", "\\copy.bin"), 0);
        EXPECT_EQ(root.read("/qxData/copy.bin"), text);
        std::string buf(text.size(), '\0');
        uint32_t n = static_cast<uint32_t>(buf.size());
        IgamCompressor c;
        EXPECT_EQ(c.DecompressBuffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                                     reinterpret_cast<uint8_t*>(buf.data()), &n),
                  0);
        EXPECT_EQ(buf.substr(0, n), text);
    }
}

// How a damaged or hostile container is answered.
TEST_F(IgamTest, ADamagedContainerAnswersItsErrorAndLeavesTheOutputAsItWas)
{
    const std::string data = Pattern(50000, 5);
    root.write("/qxData/orig.bin", data);
    ASSERT_EQ(CompressPath("\\orig.bin", "\\good.igam"), 0);
    const std::string good = root.read("/qxData/good.igam");
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        uint64_t limit;
    };
    std::string crc = good;
    // Byte 9 is the second byte of the stored CRC, so the stream still unpacks and only the
    // comparison at the end can notice.
    crc[9] = static_cast<char>(crc[9] ^ 0x01);
    std::string shorter = good;
    // 50000 is 0xC350, so the low byte 0x50 becomes 0x4F and the header announces 49999. The case
    // below makes it 0x51, which is 50001. Neither step carries into the next byte.
    shorter[4] = static_cast<char>(shorter[4] - 1);  // announces one byte less than the stream holds
    std::string longer = good;
    longer[4] = static_cast<char>(longer[4] + 1);
    // Half of the file still holds the full header, so the container is recognised and the error
    // comes from the stream running out.
    std::string cut = good.substr(0, good.size() / 2);
    std::string body = good;
    // Byte 20 lies 8 bytes into the stream, behind the header.
    body[20] = static_cast<char>(body[20] ^ 0x55);
    std::string huge = good;
    huge[7] = static_cast<char>(0x7F);  // announces about 2 GB
    // A container that contradicts itself answers Z_DATA_ERROR, while one that announces more than
    // the limit allows answers Z_BUF_ERROR. The last row is an intact container whose 50000 bytes
    // exceed a limit of 1000.
    const Case cases[] = {
        {"header CRC", crc, Z_DATA_ERROR, kIgamDefaultLimit},
        {"length one short", shorter, Z_DATA_ERROR, kIgamDefaultLimit},
        {"length one over", longer, Z_DATA_ERROR, kIgamDefaultLimit},
        {"stream cut", cut, Z_DATA_ERROR, kIgamDefaultLimit},
        {"stream damaged", body, Z_DATA_ERROR, kIgamDefaultLimit},
        {"over the limit", huge, Z_BUF_ERROR, kIgamDefaultLimit},
        {"over a small limit", good, Z_BUF_ERROR, 1000},
    };
    for (const Case& c : cases) {
        root.write("/qxData/bad.igam", c.bytes);
        root.write("/qxData/out.bin", "kept");
        OSAL_FILE in = Open("\\bad.igam");
        OSAL_FILE out = Open("\\out.bin");
        // The output position is placed behind the four bytes of "kept". Anything a failed run had
        // added there must be gone again for the file to read back unchanged.
        ASSERT_TRUE(FileSeek(out, 4, 0));
        IgamCompressor z;
        z.SetOutputLimit(c.limit);
        EXPECT_EQ(z.DecompressFile(in, out), c.code) << c.what;
        // The input is back at its start, so a caller can still do something else with the same
        // handle.
        EXPECT_EQ(FileTell(in), 0) << c.what;
        FileClose(in);
        FileClose(out);
        EXPECT_EQ(root.read("/qxData/out.bin"), "kept") << c.what;
        // With 50008 bytes there is room even for the announced 50001, so that case cannot fail
        // merely because the buffer is small.
        std::string buf(data.size() + 8, '\0');
        uint32_t n = static_cast<uint32_t>(buf.size());
        EXPECT_NE(z.DecompressBuffer(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     static_cast<uint32_t>(c.bytes.size()), reinterpret_cast<uint8_t*>(buf.data()), &n),
                  0)
            << c.what;
    }
    // Too small a destination.
    uint8_t small[12];
    // Twelve bytes hold the header and nothing of the stream.
    uint32_t n = sizeof small;
    IgamCompressor z;
    EXPECT_EQ(z.CompressBuffer(reinterpret_cast<const uint8_t*>(data.data()), 100, small, &n), Z_BUF_ERROR);
    std::string dst(100, '\0');
    n = static_cast<uint32_t>(dst.size());
    EXPECT_EQ(z.DecompressBuffer(reinterpret_cast<const uint8_t*>(good.data()), static_cast<uint32_t>(good.size()),
                                 reinterpret_cast<uint8_t*>(dst.data()), &n),
              Z_BUF_ERROR);
}

// Peak resident memory of this process in kB (0 when unknown).
long PeakRssKb()
{
    // The number follows the six characters of "VmHWM:". strtol skips the blanks in front of it
    // and stops at the unit. If the file cannot be opened, the first getline fails and the result
    // is 0, which makes the caller skip its comparison.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

TEST_F(IgamTest, AHundredMegabyteFileCompressesWithBoundedMemory)
{
    // Under emulation a smaller file, still larger than the bound, keeps the
    // program quick.
    const uint32_t kSize = (Emulated() ? 24u : 100u) * 1024 * 1024;
    {
        OSAL_FILE f = Create("\\big.bin");
        // A piece is 1048576 bytes and both file sizes are whole multiples of it, so the loop ends
        // exactly at kSize.
        const std::string piece = Pattern(1 << 20, 11);
        for (uint32_t at = 0; at < kSize; at += piece.size())
            ASSERT_EQ(FileWrite(f, piece.data(), static_cast<uint32_t>(piece.size())), piece.size());
        FileClose(f);
    }
    // The peak is measured from here on where the kernel lets it be reset.
    std::ofstream("/proc/self/clear_refs") << "5";
    // If the reset was not possible, this is the highest peak so far, and the growth measured
    // below can only come out smaller, not larger.
    const long before = PeakRssKb();
    ASSERT_EQ(CompressPath("\\big.bin", "\\big.igam"), 0);
    const long after = PeakRssKb();
    if (before > 0 && after > 0) {
        // The bound of 16 MB is below both file sizes, so holding the whole input in memory would
        // break it.
        EXPECT_LT(after - before, 16 * 1024) << "peak grew by " << (after - before) << " kB";
    }
    // The container holds it all: the header's length, and it unpacks.
    OSAL_FILE packed = Open("\\big.igam");
    uint8_t head[kIgamHeaderSize];
    ASSERT_EQ(FileRead(packed, head, sizeof head, 0), sizeof head);
    FileClose(packed);
    IgamHeader h;
    ASSERT_TRUE(DecodeIgamHeader(head, sizeof head, &h));
    EXPECT_EQ(h.length, kSize);
    // The original goes first, so the size checked below can only belong to the unpacked file. The
    // contents are not compared here; a wrong CRC would already have made DecompressPath return an
    // error.
    FileDelete("\\big.bin");
    ASSERT_EQ(DecompressPath("\\big.igam", "\\big.bin"), 0);
    EXPECT_EQ(FileGetSize("\\big.bin"), kSize);
    FileDelete("\\big.bin");
    FileDelete("\\big.igam");
}

}  // namespace
}  // namespace qx::test
