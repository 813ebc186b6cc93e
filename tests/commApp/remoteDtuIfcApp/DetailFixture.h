// What the tests of the poll details share: a small owner that serves the
// details' registers from their stores (and others from a map), and module
// lists read from definition files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "commApp/remoteDtuIfcApp/AppPollDetail.h"

namespace qx::test {

// Stands in for the app that owns the poll details. Registers of its own slot are answered from
// the store of the detail in charge, others from a map the test fills; reports are collected for
// checking.
class FakeOwner : public PollDetailOwner {
public:
    uint8_t app = 5;
    int phase = 3;
    // Borrowed pointers, indexed by the high four bits of a local array; a null entry makes reads
    // of that export fail.
    AppPollDetail* details[kMaxExports] = {};
    // Keyed by app, array and index; each entry holds the register type and the value's bytes.
    std::map<std::tuple<int, int, int>, std::pair<int, std::vector<uint8_t>>> others;
    std::vector<std::string> reports;

    uint8_t GetAppNumber() const override { return app; }
    int Instance() const override { return 1; }
    int PollPhase() const override { return phase; }
    uint32_t ByteVirtualArray() const override { return 9; }
    uint32_t ExportHandshakeArray() const override { return 29; }
    void FillRequestBlock(DtuRequestBlock* block, uint32_t kind) override
    {
        block->spec.kind = kind;
        std::snprintf(block->spec.target, sizeof block->spec.target, "10.0.0.5/9998");
        std::snprintf(block->spec.security, sizeof block->spec.security, "9517");
        // Writes and other requests get separate result registers, 4.2 and 4.1, so their outcomes
        // do not overwrite each other.
        block->spec.result = Register{app, 4, static_cast<uint16_t>(kind == kDtuWrite ? 2 : 1)};
    }
    int OwnRegisterType(uint8_t array) override
    {
        static const int kSys[16] = {2, 3, 5, 8, 10, 2, 8, 7, 7, 2, 3, 6, 4, 7, 8, 10};
        // Only the low four bits count, so an array has the same type in every export.
        return kSys[array & 15];
    }
    // Returns the register's type, or -1 when nothing is there.
    int ReadRegister(const Register& reg, uint8_t* buf65) override
    {
        if (reg.app == app) {
            AppPollDetail* d = details[reg.array >> 4];
            if (!d)
                return -1;
            return d->Store().Read(reg.array, reg.index, buf65, kRegValueMax) > 0 ? d->Store().TypeOf(reg.array) : -1;
        }
        auto it = others.find({reg.app, reg.array, reg.index});
        if (it == others.end())
            return -1;
        // Copies the stored size unchecked, so values given to SetOther must fit the caller's
        // buffer.
        std::memcpy(buf65, it->second.second.data(), it->second.second.size());
        return it->second.first;
    }
    void OnReport(const std::string& text) override { reports.push_back(text); }

    // Copies raw bytes, so T must be trivially copyable.
    template <typename T>
    void SetOther(Register r, int type, T v)
    {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        others[{r.app, r.array, r.index}] = {type, b};
    }
};

// Module lists read from definition text.
struct Modules {
    RemoteDTUxmlLoader loader;
    ModuleEntry** list = nullptr;
    // Frees the list, so whatever points into it must be gone by then.
    ~Modules() { RemoteDTUxmlLoader::FreeModules(list); }
};

// Returns nothing because the ASSERT macros need a void function; the result goes into m.
inline void LoadModules(const std::string& path, Modules* m)
{
    ASSERT_TRUE(m->loader.Load(path.c_str()));
    ASSERT_TRUE(m->loader.Process());
    m->list = m->loader.GetModules();
    ASSERT_NE(m->list, nullptr);
}

// Call before GenerateBlocks, as the tests here do.
inline void SetTypes(AppPollDetail& d, const RemoteDTUxmlLoader& loader)
{
    for (const auto& [va, type] : loader.Definition().dataTypes)
        d.Store().SetType(static_cast<uint8_t>(va), type);
}

}  // namespace qx::test
