// The device of a connection to a remote data server: "TCP:" (the live report stream) or
// "ARCHIVE:" (that server's archive between two times). Its data come from a receiver, whose
// callback writes every received line (live) or piece of archive data into the receive ring in
// the feed formats the report reader expects; the reader and decoders then treat them like the
// reports of a local card. The device sends no commands; application data travel through it to
// the remote server.
//
// Threads: the receiver's data-server threads run the callback (the ring and the error state);
// everything else runs on the application's thread under the owning source's lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QV_BaseDevice.h"
#include "network/QV_TcpReceiver.h"

class TQV_TcpDevice final : public TQV_BaseDevice {
public:
    // Live serial numbers count from here; the first live device reports $12000001.
    static constexpr uint32_t kSerialNumberBase = 0x12000000u;

    // A live device for the remote data server at host:port (host validated by the caller).
    TQV_TcpDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag, const std::string& host,
                  uint16_t port);
    // An archive device from start to end (0 = open end); it has no serial number.
    static std::unique_ptr<TQV_TcpDevice> CreateArchive(int32_t logID, int32_t sourceID, TQV_Event* event,
                                                        bool eventFlag, const std::string& host, uint16_t port,
                                                        double start, double end);
    // Frees the receiver (which sends DISCONN when the subscription is started and joins its
    // threads) before the base frees the rings they write into.
    ~TQV_TcpDevice() override;

    std::string ToString() const override;
    void SetLowLevelLog(bool on) override;
    // Polls the receiver; true when the subscription ended (the port is then closed and the
    // receiver's error is the device's). Blocks up to a request's time-outs when it recovers.
    // A fetch (outside the inline wait mode) leaves the steps that wait for the remote server,
    // the recovery's reopen and the close at the end of the subscription, to RunDeferredRecovery,
    // which it makes without its source's lock.
    bool CheckDeviceClosed() override;
    // Also sends the DISCONN a failed open (or a cut one) left owed, and makes the close of a
    // subscription that ended while the fetch did not get to it.
    void ClosePort() override;
    // Read off the receiver, which holds the subscription's one state: while the port is closed,
    // a receiver still open is a subscription that ended (its close is due: the fetch makes it),
    // one not open owes what its failed or cut open, or a DISCONN cut short, left.
    TQV_PeerClose PeerClose() override;
    bool OpenPort(std::string& errorText) override;
    // Refuses every command: QV_CmdIgnored with its bytes in hex, nothing sent.
    bool DeviceWrite(const std::string& data) override;

    // APPDATA through the receiver; the reply comes back in text.
    TQV_Result SendAppData(std::string& text) override;
    TQV_TcpReceiver& Receiver() { return *FReceiver; }
    uint16_t GetDataPort() { return FReceiver->DataPort(); }
    void SetDataPort(uint16_t port) { FReceiver->SetDataPort(port); }
    std::string GetDataAddress() { return FReceiver->DataAddress(); }

    // The receiver's line callback (its data-server threads).
    void ReceiverCallBack(const std::string& data);

protected:
    void RunDeferredRecovery() override;

private:
    TQV_TcpDevice(int32_t logID, int32_t sourceID, TQV_Event* event, bool eventFlag, const std::string& host,
                  uint16_t port, bool archive, double start, double end);
    // The receiver takes the device's cancel token for the waits of the application's thread.
    TQV_TcpReceiver& Prepared();
    void TakeReceiverError();

    const bool FArchive;
    const double FArchiveStart;
    const double FArchiveEnd;
    std::unique_ptr<TQV_TcpReceiver> FReceiver;  // owned; made last, freed first
    // The same receiver for its own callback, which may run while the receiver is being freed
    // (its destructor joins the threads that call it).
    TQV_TcpReceiver* FReceiverView = nullptr;
};
