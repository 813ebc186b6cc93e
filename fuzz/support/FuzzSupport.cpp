/*
 * Keeps a process's files under one temporary folder and cuts a fuzzer's input into file chunks.
 * The write, read and remove calls put the folder held in g_root in front of a device path, and
 * the first to run creates it. Paths are joined as plain text, so a device path must begin with a
 * slash to land inside the folder.
 */
#include "FuzzSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "osal/osal_root.h"

namespace qx::fuzz {

namespace {

void RemoveTree(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so the link itself is unlinked and its target stays.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..")
                    RemoveTree(path + "/" + n);
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

void MakeParents(const std::string& hostPath)
{
    // For "/a/b/f" this makes "/a" and "/a/b", not "f"; a folder that already exists just makes
    // mkdir fail, which is ignored.
    for (size_t i = 1; i < hostPath.size(); ++i)
        if (hostPath[i] == '/')
            ::mkdir(hostPath.substr(0, i).c_str(), 0755);
}

std::string g_root;

void RemoveRootAtExit()
{
    if (!g_root.empty() && !std::getenv("QX_KEEP_ROOT"))
        RemoveTree(g_root);
}

} // namespace

const std::string& FuzzRoot()
{
    if (g_root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxfuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl then holds the real name.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("qxfuzz: no temporary root");
            std::abort();
        }
        g_root = tmpl;
        if (!OSAL_setRoot(g_root.c_str())) {
            std::fprintf(stderr, "qxfuzz: cannot use %s as the root\n", g_root.c_str());
            std::abort();
        }
        std::atexit(RemoveRootAtExit);
    }
    return g_root;
}

bool WriteRootFile(const std::string& devicePath, const uint8_t* data, size_t size)
{
    const std::string host = FuzzRoot() + devicePath;
    MakeParents(host);
    FILE* f = std::fopen(host.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose comes first so the file is closed even after a short write, and a failed final flush
    // also counts.
    return std::fclose(f) == 0 && ok;
}

std::string ReadRootFile(const std::string& devicePath)
{
    std::string bytes;
    if (FILE* f = std::fopen((FuzzRoot() + devicePath).c_str(), "rb")) {
        char buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, k);
        std::fclose(f);
    }
    return bytes;
}

void RemoveRootPath(const std::string& devicePath)
{
    RemoveTree(FuzzRoot() + devicePath);
}

std::vector<FileChunk> SplitFileChunks(const uint8_t* data, size_t size)
{
    std::vector<FileChunk> out;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t file = data[at];
        size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        // Bytes 01 05 00 41 42 claim length 5 (low byte first) but leave 2, so file 1 gets "AB".
        if (n > size - at)
            n = size - at;
        out.push_back({file, std::string(reinterpret_cast<const char*>(data + at), n)});
        at += n;
    }
    return out;
}

} // namespace qx::fuzz
