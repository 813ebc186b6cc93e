// Sockets: thin wrappers over the BSD socket calls. Calls that answer a
// count or a descriptor answer -1 on failure; calls that answer a status
// answer 0 or the mapped error. Either way OSAL_errno() gives the mapped
// error (OSAL_ERR_WOULDBLOCK, OSAL_ERR_INPROGRESS, ...). Sends never raise
// SIGPIPE.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "osal/osal_types.h"

// A socket with its last error and a flag byte free for the owner.
struct _OSAL_socket {
  int fd = -1;
  int lastError = 0;
  uint8_t flags = 0;
  _OSAL_socket() = default;
  explicit _OSAL_socket(int descriptor) : fd(descriptor) {}
  bool valid() const { return fd >= 0; }
};

// ioctlsocket command: non-blocking mode on (*arg != 0) or off.
constexpr uint32_t OSAL_FIONBIO = 0x5421;

int OSAL_createSocket(int family, int type, int protocol);        // fd or -1
int OSAL_connect(int fd, const sockaddr* addr, socklen_t len);    // 0 / error
int OSAL_bind(int fd, const sockaddr* addr, socklen_t len);       // 0 / error
int OSAL_listen(int fd, int backlog);                             // 0 / error
int OSAL_accept(int fd, sockaddr* addr, socklen_t* len);          // fd or -1
int OSAL_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int OSAL_getsockopt(int fd, int level, int name, void* value, socklen_t* len);
int OSAL_send(int fd, const void* data, size_t len, int flags);   // count or -1
int OSAL_recv(int fd, void* buffer, size_t len, int flags);       // count, 0 end, -1
int OSAL_shutdown(int fd, int how);                               // 0 / error
int OSAL_closesocket(int fd);                                     // 0 / error
int OSAL_ioctlsocket(int fd, uint32_t command, uint32_t* arg);    // 0 / error
int OSAL_getaddrinfo(const char* host, const char* service, const addrinfo* hints,
                     addrinfo** result);                          // 0 / error
void OSAL_freeaddrinfo(addrinfo* result);
int OSAL_getsockname(int fd, sockaddr* addr, socklen_t* len);
int OSAL_getpeername(int fd, sockaddr* addr, socklen_t* len);
// poll(2): number of ready descriptors, 0 on time-out, -1 on error.
int OSAL_poll(pollfd* fds, uint32_t count, int timeoutMs);

// A descriptor for polls that must end at once on a stop: readable, and
// readable ever after, once signalled. -1 on failure; closed with
// OSAL_closesocket. Signalling is async-signal-safe.
int OSAL_wakeDescriptor();
void OSAL_wakeDescriptorSignal(int fd);

// Helpers.
int OSAL_setNonBlocking(int fd, bool on);
int OSAL_setRecvTimeout(int fd, uint32_t ms);
int OSAL_setSendTimeout(int fd, uint32_t ms);
// OSAL_OK when readable / writable within ms, OSAL_TIMEOUT, or the error.
int OSAL_waitReadable(int fd, uint32_t ms);
int OSAL_waitWritable(int fd, uint32_t ms);
// Pending error of a socket (SO_ERROR), mapped.
int OSAL_socketError(int fd);

// Byte index (0..3, network order) of the IPv4 address of a sockaddr_in;
// -1 for another family.
int OSAL_get_in_addr_byte(const sockaddr* addr, int index);
// Dotted text of an IPv4 sockaddr (thread safe).
std::string OSAL_inet_ntoa(const sockaddr* addr);
// Dotted text to address in network order; false when not a dotted address.
bool OSAL_inet_addr(const char* text, uint32_t* addressNetOrder);

// The device's host name: knob ROOT/dev/network/hostname, else the host's.
int OSAL_gethostname(char* buffer, uint32_t size);
