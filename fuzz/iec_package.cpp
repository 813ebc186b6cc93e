// Package files and text manifests from outside: the stored-package reader
// (lazy sub-node scan, streaming, verification, the walk) on the bytes as
// they are, opening with verification, extraction under a base directory,
// and the same bytes as a field text and a text manifest.
//
// Extraction must leave everything outside its base as it was; contents
// that would start the outside tar are not extracted here (one process per
// input is too slow for fuzzing), the IGAM ones are.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "iecApp/package/FsHelpers.h"
#include "iecApp/package/Package.h"
#include "osal/osal_file.h"

namespace {

std::set<std::string> Names(const std::string& hostDir)
{
    std::set<std::string> out;
    if (DIR* d = ::opendir(hostDir.c_str())) {
        while (dirent* e = ::readdir(d))
            out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

void Exercise(PackageNode* node)
{
    std::string names;
    pkgListSubPackages(node, &names);
    int r = 0;
    for (int32_t i = 0; i < 4; ++i)
        if (PackageNode* c = pkgFindNode(node, "", i, &r))
            c->verifyCrc(nullptr, nullptr);
    pkgFindByPath(node, "", "a.txt", &r);
    uint8_t buffer[333];
    uint32_t count = 0;
    uint64_t total = 0;
    for (uint32_t cont = 0; node->readData(cont, 3, buffer, sizeof buffer, &count) == 0 && count > 0; cont += count) {
        total += count;
        if (total > node->totalSize)
            std::abort();  // never more than the node's Size
    }
    pkgTotalSize(node);
    node->verifyCrc(nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qx::fuzz::FuzzRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    qx::fuzz::WriteRootFile("/fz/in.pkg", data, size);

    // the reader on unverified bytes
    const OSAL_FILE f = OSAL_createFile(fsPlatformPath("\\fz\\in.pkg").c_str(), OSAL_ACCESS_READ, OSAL_SHARE_READ,
                                        OSAL_OPEN_EXISTING, 0);
    if (!OSAL_fileValid(f))
        std::abort();
    PackageNode* stored = new FileRefPkgNode(f, 0, false, "\\fz\\in.pkg");
    stored->ownsFile = true;
    Exercise(stored);
    pkgRelease(&stored);

    int r = 0;
    if (PackageNode* opened = pkgOpenPackage("\\fz\\in.pkg", &r)) {
        Exercise(opened);
        if (bytes.find("Ptarxz") == std::string::npos) {
            const std::set<std::string> top = Names(qx::fuzz::FuzzRoot());
            const std::set<std::string> fz = Names(qx::fuzz::FuzzRoot() + "/fz");
            pkgExtract(opened, "App:\\fz\\base;OS:\\fz\\base\\os;Config:\\fz\\base;Boot:\\fz\\base;");
            std::set<std::string> fzAfter = Names(qx::fuzz::FuzzRoot() + "/fz");
            fzAfter.erase("base");
            if (Names(qx::fuzz::FuzzRoot()) != top || fzAfter != fz)
                std::abort();  // something outside the base changed
        }
        pkgRelease(&opened);
    }
    qx::fuzz::RemoveRootPath("/fz");

    // the same bytes as fields and as a text manifest
    int pass = pkgCheckFilters(bytes, "Version:4.5.0-2;Model:X1;");
    if (pass != 0 && pass != 1)
        std::abort();
    if (PackageNode* p = pkgCreatePackage(bytes, &r)) {
        if (p->manifestSize > kPkgMaxManifest)
            std::abort();  // the writer never makes what its reader cannot find
        pkgRelease(&p);
    }
    qx::fuzz::WriteRootFile("/fz/pkg.qxma", data, size);
    pkgReadTextManifest("\\fz\\pkg.qxma", kPkgExcludeGenerated);
    qx::fuzz::RemoveRootPath("/fz");
    return 0;
}
