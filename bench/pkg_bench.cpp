// The package library: CRC-32C over a 1 MiB buffer, and streaming a 64 MiB
// file node (manifest and content) through a 100000-byte buffer, as a save
// does.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "iecApp/package/Crc32c.h"
#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/Package.h"
#include "osal/osal_root.h"

namespace {

void BM_Crc32c(benchmark::State& state)
{
    std::vector<uint8_t> data(1u << 20);
    // 131 is odd, so the low byte runs through all 256 values before it repeats; i = 2 gives 262 -
    // 256 = 6.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131u);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc32c::finish(Crc32c::update(Crc32c::init(), data.data(), static_cast<uint32_t>(data.size()))));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32c);

void BM_StreamFileNode(benchmark::State& state)
{
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char dir[] = "/tmp/qxpkgbench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Set before the file is created, so that the rooted name \big.bin lands in the temporary
    // folder.
    OSAL_setRoot(dir);
    const uint32_t size = 64u << 20;
    {
        const OSAL_FILE f = fsCreateFile("\\big.bin", OSAL_FILE_ATTRIBUTE_NORMAL);
        std::vector<uint8_t> block(1u << 20, 0x5A);
        // 64 blocks of 1 MiB, written before the timed loop.
        for (uint32_t done = 0; done < size; done += static_cast<uint32_t>(block.size())) {
            uint32_t w = 0;
            OSAL_writeFile(f, block.data(), static_cast<uint32_t>(block.size()), &w);
        }
        OSAL_closeFile(f);
    }
    int r = 0;
    PackageNode* node = pkgCreateFileNode("\\big.bin", "Name:big.bin;", &r);
    std::vector<uint8_t> buffer(100000);
    for (auto _ : state) {
        uint32_t n = 0;
        uint64_t total = 0;
        // cont is the running byte offset, moved on by what the last call delivered. The loop ends
        // on a null node, a non-zero result or an empty read. The content alone takes at least 672
        // calls, as 67108864 / 100000 is just over 671.
        for (uint32_t cont = 0; node && node->readData(cont, 3, buffer.data(), 100000, &n) == 0 && n > 0; cont += n)
            total += n;
        benchmark::DoNotOptimize(total);
    }
    // Counts the file's content only; the manifest bytes are left out of the rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    // The node goes before the file it reads, and the folder goes last because rmdir removes only
    // an empty one.
    pkgRelease(&node);
    fsRemoveFile("\\big.bin");
    OSAL_setRoot(nullptr);
    ::rmdir(dir);
}
BENCHMARK(BM_StreamFileNode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
