#include "support/MessagingPorts.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "osal/osal_root.h"

namespace qx::test {
namespace {

bool PortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int PickMessagingOffset(std::initializer_list<int> ports)
{
    // Offsets 128 apart (every port of the device lies within 128 of the
    // ones named), each held through a lock file for the life of the
    // process: a probe alone races a program that binds seconds later.
    std::random_device rd;
    std::mt19937 pick(rd());
    std::uniform_int_distribution<int> slots(0, 92);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int slot = slots(pick);
        const std::string path = "/tmp/qx-messaging-" + std::to_string(slot) + ".lock";
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        const int offset = 100 + 128 * slot;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        for (int p : ports)
            free = free && PortFree(p + offset);
        if (!free) {
            ::close(fd);
            continue;
        }
        // Kept open: the lock ends with the process.
        const std::string dir = OSAL_devPath("messaging");
        OSAL_makeDirs(dir);
        std::ofstream(dir + "/port_offset") << offset << "\n";
        return offset;
    }
    return 0;
}

}  // namespace qx::test
