// Makes writes fail midway: while it lives, no file of the process (nor of
// the children it starts) may grow beyond a size (the process's file size
// limit; the signal it would raise is ignored).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace qx::test {

class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~WriteLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t oldHandler_;
};

}  // namespace qx::test
