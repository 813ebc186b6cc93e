// Modbus/TCP requests (MBAP header and PDU) through the server's own loop
// (header checks, answer lock, maps, reply); see mb_slave.h for the input's
// layout and checks.
#include "mb_slave.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    mbfuzz::StartSlave(mbfuzz::Framing::Tcp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return mbfuzz::SlaveInput(data, size);
}
