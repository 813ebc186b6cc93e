// A port offset of the test's own for the platform messaging ports: picks
// an offset no other test process holds (a lock file under /tmp, held
// until the process ends) under which every given port is free on
// 127.0.0.1, and writes it to the knob ROOT/dev/messaging/port_offset of
// the current root, so test programs running side by side never meet on
// the fixed ports.
#pragma once

#include <initializer_list>

namespace qx::test {

// The offset chosen (also written to the knob); 0 when none was found.
int PickMessagingOffset(std::initializer_list<int> ports);

}  // namespace qx::test
