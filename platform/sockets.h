#pragma once
// Stream sockets over IPv4, shaped after the few operations the server core
// needs. Errors from the platform are folded into NetError once, here.
#include <cstddef>
#include <cstdint>

namespace platform {

using Socket = intptr_t;
constexpr Socket kInvalidSocket = -1;

enum class NetError {
  None,
  Interrupted,       // a signal or similar cut the call short; try again
  ConnectionAborted, // the peer reset the connection before it was accepted
  OutOfDescriptors,  // the process or system has no descriptors left for now
  InvalidSocket,     // the socket handed in is not a usable socket
  LibraryGone,       // the socket library is not started
  Other,
};

// Starts and cleans up the socket library (Winsock 1.1 on Windows; nothing
// to do elsewhere). True on success.
bool SocketsStartup();
bool SocketsCleanup();

// An IPv4 stream socket, or kInvalidSocket.
Socket CreateStreamSocket();
// The machine's host name into buf (NUL-terminated). True on success.
bool GetHostName(char* buf, size_t size);
// The first IPv4 address the name resolves to, in network byte order.
bool ResolveFirstIpv4(const char* name, uint32_t* addressNetworkOrder);
// Binds to address:port, both in network byte order.
bool BindIpv4(Socket s, uint32_t addressNetworkOrder, uint16_t portNetworkOrder);
bool Listen(Socket s, int backlog);
// Accepts one connection; on failure returns kInvalidSocket and says why.
Socket Accept(Socket listening, NetError* error);

// The IPv4 address of a connected socket's peer, in network byte order.
// False when the peer is not an IPv4 one or cannot be read.
bool PeerIpv4(Socket s, uint32_t* addressNetworkOrder);

// One send call: the number of bytes taken, or -1 on error.
int Send(Socket s, const void* data, int length);
// One receive call: bytes received, 0 when the peer closed, -1 on error.
int Receive(Socket s, void* data, int length);
// Waits until the socket is readable (or writable). 1 ready, 0 time-out,
// -1 error. A negative timeoutMs waits without limit.
int WaitReadable(Socket s, int timeoutMs);
int WaitWritable(Socket s, int timeoutMs);

// Two stream sockets joined to each other inside this process: what one
// sends, the other receives. Nobody outside the process can reach either.
// False when no pair can be made.
bool MakeStreamPair(Socket* first, Socket* second);

bool SetNonBlocking(Socket s, bool on);
// Shuts the socket down in both directions; failures are ignored.
void ShutdownBoth(Socket s);
// Ends the sending direction only: the peer reads to the end of what was
// sent and then sees the stream end, while this side can still read.
void ShutdownSend(Socket s);
void CloseSocket(Socket s);

uint16_t HostToNet16(uint16_t v);
uint32_t HostToNet32(uint32_t v);
uint16_t NetToHost16(uint16_t v);
uint32_t NetToHost32(uint32_t v);

// Fills buf with bytes from the system's cryptographic random source.
bool SecureRandomBytes(void* buf, size_t size);

}  // namespace platform
