// Shared by the fuzz targets of the receiving side of the TCP data service: bytes of any content
// arrive on the data connection of a remote data server device (through a socket pair), are read
// by the receiver's own reading steps until the connection ends, and land in the device's ring.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/LogUnit.h"
#include "fuzz_support.h"
#include "network/QV_TcpDevice.h"
#include "platform/TcpServer.h"

namespace fuzz {

// archive: the device reads archive blocks up to end (0 = open end); else report lines.
inline void ReceiveOnDataConnection(TQV_TcpDevice& device, const std::string& bytes, bool archive, double end) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
    platform::TcpConnection connection;
    connection.Client().Adopt(platform::UniqueFd(fds[0]));
    platform::TcpClient peer;
    peer.Adopt(platform::UniqueFd(fds[1]));
    if (!bytes.empty() && !peer.Write(bytes).Ok()) __builtin_trap();  // fits the socket's buffer
    peer.Close();
    TQV_TcpReceiver& receiver = device.Receiver();
    receiver.AdoptDataConnectionForTest(connection, archive ? &device : nullptr, end);
    // Every step reads something or ends the connection.
    for (size_t steps = 0; connection.Client().Connected(); ++steps) {
        if (steps > bytes.size() + 16) __builtin_trap();
        receiver.ExecuteForTest(connection);
    }
    // Its end as the data server reports it: the device records that the remote server closed.
    receiver.DisconnectForTest(connection);
}

}  // namespace fuzz
