#include "support/MessagingPorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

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
    std::random_device rd;
    std::mt19937 pick(rd());
    // Ports up to 62012: still below 65535 for every port of the device.
    std::uniform_int_distribution<int> offsets(100, 12000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int offset = offsets(pick);
        bool free = true;
        for (int p : ports)
            free = free && PortFree(p + offset);
        if (!free)
            continue;
        const std::string dir = OSAL_devPath("messaging");
        OSAL_makeDirs(dir);
        std::ofstream(dir + "/port_offset") << offset << "\n";
        return offset;
    }
    return 0;
}

}  // namespace qx::test
