// The remote I/O app's steady-state poll cycle at its largest: 2550
// scheduled read definitions combined into 10 blocks of 255, and the commit
// of the values one cycle received for them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "commApp/remoteDtuIfcApp/AppPollDetail.h"

namespace {

// 10 * 255, so the combined blocks come out exactly full.
constexpr uint32_t kDefinitions = 2550;

class Owner : public PollDetailOwner {
public:
    uint8_t GetAppNumber() const override { return 5; }
    int Instance() const override { return 1; }
    int PollPhase() const override { return 3; }
    uint32_t ByteVirtualArray() const override { return 9; }
    uint32_t ExportHandshakeArray() const override { return 29; }
    void FillRequestBlock(DtuRequestBlock* block, uint32_t kind) override { block->spec.kind = kind; }
    int OwnRegisterType(uint8_t) override { return RegTypeFLOAT; }
    int ReadRegister(const Register&, uint8_t*) override { return -1; }
};

// Read blocks of the definitions, 85 a block (as module instances give them).
std::vector<std::unique_ptr<DtuRequestBlock>> Blocks()
{
    std::vector<std::unique_ptr<DtuRequestBlock>> blocks;
    for (uint32_t i = 0; i < kDefinitions; ++i) {
        // Starts a new block at 0, 85, 170 and so on: 2550 / 85 = 30 blocks go in.
        if (i % 85 == 0) {
            blocks.push_back(std::make_unique<DtuRequestBlock>());
            blocks.back()->spec.kind = kDtuRead;
        }
        // The first register splits i into an array and an index below 512: i = 1000 gives array
        // 1, index 488. The second keeps i whole as its index in array 0x12.
        blocks.back()->Add(VbRegisterDef{Register{1, static_cast<uint8_t>(i >> 9), static_cast<uint16_t>(i & 511)},
                                         Register{5, 0x12, static_cast<uint16_t>(i)}, 1, RegTypeFLOAT});
    }
    return blocks;
}

void BM_SteadyStateSelection(benchmark::State& state)
{
    Owner owner;
    auto blocks = Blocks();
    PollBlockLists lists;
    // The lists hold plain pointers; blocks keeps the ownership and has to outlive the selection.
    for (auto& b : blocks)
        lists.modules.push_back(b.get());
    AppPollDetail* details[kMaxExports] = {};
    SteadyStateSelector selector(&owner);
    std::vector<DtuRequestBlock*> out;
    for (auto _ : state) {
        // The same vector is passed every time, so the check after the loop passes only if Select
        // replaces its contents rather than adding to them.
        selector.Select(lists, details, &out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != 10)
        state.SkipWithError("expected 10 combined read blocks");
}
BENCHMARK(BM_SteadyStateSelection);

void BM_CycleCommit(benchmark::State& state)
{
    RemoteValueStore store;
    store.SetType(2, RegTypeFLOAT);
    std::vector<ValueHolder*> pending;
    // Room for a whole cycle up front, so the vector need not grow while timed.
    pending.reserve(kDefinitions);
    float v = 0.0f;
    // An untimed first receipt for every index, with no pending list, so the timed cycles meet
    // values that were received before.
    for (uint32_t i = 0; i < kDefinitions; ++i)
        store.Receive(0x12, static_cast<uint16_t>(i), &v, false, nullptr);
    for (auto _ : state) {
        v += 1.0f;  // every value changes: each entry swaps
        for (uint32_t i = 0; i < kDefinitions; ++i)
            store.Receive(0x12, static_cast<uint16_t>(i), &v, true, &pending);
        // Runs once per cycle, after all 2550 receipts have had the chance to add to the list.
        CommitPending(&pending);
    }
}
BENCHMARK(BM_CycleCommit);

}  // namespace

BENCHMARK_MAIN();
