// Client side of the pinpad daemon protocol, the raw exchange with the device service
// used by the key-button poll, and the helpers the daemon shares.
//
// One request per connection: the daemon first sends a 4-byte work number; when it is
// 0 the client sends the 257-byte tagPinpadDaemonParam (plus a passed descriptor and
// signature data where the request has them) and reads a length-prefixed reply. When
// the daemon is busy, or does not answer, a confirmation runs in this process through
// the dialogs library (see sendToAndRecvFromPinpadDaemon).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavra/pinpad_types.h"

namespace kavra::pinpad {

inline constexpr const char* kSocketName = ".KavraPinPad_ORBA_XJ.sock";
inline constexpr const char* kLockName = ".KavraPinPad_ORBA_XJ.lock";
inline constexpr const char* kLogName = "Kavra_ORBA_XJPinpadDaemon.log";
inline constexpr const char* kDialogsLibraryName = "libV8Pinpad_ORBA_XJ.so";
inline constexpr const char* kDaemonProgramName = "KavraPinpadDaemon_ORBA_XJ";
inline constexpr int kConnectAttempts = 10;
inline constexpr unsigned kConnectPauseMicros = 300000;
// The pinpad log is deleted once it grows beyond this.
inline constexpr long kLogSizeLimit = 31457280;

// Paths in the user's own runtime directory (kavra::UserRuntimePath): the daemon and its
// clients of one user compute the same ones.
std::string SocketPath();
std::string LockPath();
std::string LogPath();

}  // namespace kavra::pinpad

// ---- requests to the daemon ---------------------------------------------------------

// Sends one request (a tagPinpadDaemonParam, length 257) and returns its 32-bit result.
// shareSocketFd is the caller's connected device socket for confirmations, or -1; it is
// passed only when greater than 0, and gets FD_CLOEXEC. Byte 256 of the request is set
// to whether a descriptor follows.
// Busy daemon (work number not 0): the request runs in this process through the dialogs
// library loaded from the installation directory. No daemon (ten refused connections,
// or no work number): a FUNC_CONFIRM request runs in this process the same way, every
// other request returns 0xE011FFFF.
uint32_t sendToAndRecvFromPinpadDaemon(int shareSocketFd, unsigned char* request, unsigned int length);

// A choose-file request. Returns the first reply byte; when it is non-zero, the rest of
// the reply is copied into path (at least 1024 bytes, zero-filled by the caller; no
// terminator is added).
int sendToAndRecvFromPinpadDaemonForChooseFile(unsigned char* request, unsigned int length, char* path);

// Sends a FUNC_OPEN_WAIT request; returns the number of bytes written, or -1.
int sendToPinpadDaemonForOpenWaitDlg(unsigned char* request, unsigned int length);

// One key-button poll (FD 00 00 00 00) over the device socket handle: 0 OK pressed,
// 0xA0112002 no button yet, 0xE011F001 cancel, 0xE011F002 the key's wait expired,
// 0xA0120008 the exchange failed, 0xE011FFFF anything else.
uint32_t X_ButtonCoordinate(unsigned int handle, unsigned char* buffer, unsigned int length);

// One raw exchange with the device service. Returns the card status word, the service's
// 32-bit error code (6-byte reply ending FF FF) or 0xFFFFFFFF. When response is given,
// *responseLength holds its capacity on entry and the number of data bytes copied on
// return; responseLength alone receives the data length.
uint32_t sendToAndRecvFromSocket(int fd, unsigned char* command, unsigned int commandLength,
                                 unsigned char* response, unsigned int* responseLength);

// ---- shared with the daemon -----------------------------------------------------------

// Read or write exactly count bytes (EINTR repeated). Return count, or -1 (also on end
// of stream). Writing never raises SIGPIPE.
ssize_t Readn(int fd, void* buffer, size_t count);
ssize_t Writen(int fd, const void* buffer, size_t count);

// Pass a descriptor with one data byte 0x00 (SCM_RIGHTS). 0 or -1. The received
// descriptor is close-on-exec.
int sendShareSocketFd(int fd, int descriptor);
int recvShareSocketFd(int fd, int* descriptor);

// Steps of a request.
int tryToConnectToServer();                            // connected socket or -1
int connectToServer(int fd, sockaddr* address, int length);  // 0 or -1
int getWorkNum(int fd);                                // work number, or -1
uint32_t handleInfoFromWorkNum(int shareSocketFd, const unsigned char* request);
uint32_t sendInfo(int fd, int shareSocketFd, unsigned char* request, unsigned char* reply,
                  unsigned int* replyLength);
int sendSigInfo(int fd, const unsigned char* request);
int ReadResultFromPinpadDaemon(int fd, unsigned char* reply, unsigned int* replyLength);
int setFileFdNoInherit(int fd);
