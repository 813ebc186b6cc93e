// Change watches on directories of the data tree.
#include "osal/osal_sync.h"
#include "qxFile/qxFile.h"

bool DirChanged(DirWatch& watch, const NVX_String& dir, bool enable, uint32_t filter, bool subtree)
{
    if (!enable) {
        if (OSAL_NOTIFY old = watch.exchange(nullptr))
            OSAL_findCloseChangeNotification(old);
        return false;
    }
    bool created = false;
    OSAL_NOTIFY n = watch.load();
    if (n == nullptr) {
        NVX_String full;
        if (!MapPathInto(FileTree::Data, dir, &full))
            return false;
        n = OSAL_findFirstChangeNotification(HostPath(full).c_str(), subtree, filter);
        if (n == nullptr)
            return false;
        OSAL_NOTIFY expected = nullptr;
        if (watch.compare_exchange_strong(expected, n)) {
            created = true;
        } else {
            // Another thread made one first: use that.
            OSAL_findCloseChangeNotification(n);
            n = expected;
        }
    }
    if (OSAL_waitOne(n, 0) != OSAL_WAIT_OBJECT_0)
        return created;
    // Signalled: this watch has done its work; the next call makes a new one.
    OSAL_NOTIFY mine = n;
    if (watch.compare_exchange_strong(mine, nullptr))
        OSAL_findCloseChangeNotification(n);
    return true;
}

bool DirChanged(DirWatch& watch, const char* dir, bool enable, uint32_t filter, bool subtree)
{
    return DirChanged(watch, NVX_String(dir), enable, filter, subtree);
}

bool DirWatchQuiet(DirWatch& watch)
{
    OSAL_NOTIFY n = watch.load();
    return n != nullptr && OSAL_waitOne(n, 0) != OSAL_WAIT_OBJECT_0;
}
