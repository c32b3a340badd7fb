// Replay of a recorded file as if a card sent it. The file is copied chunk by chunk into the
// device's receive ring, where the binary report readers find their frames; a report-text file
// ("QV_ReportData.txt" in its name) is handed out line by line instead. Replay can be paced (a
// wait before the next read, set after each report) and can start again at the file's beginning
// when it reaches the end.
//
// Only regular files are replayed: a folder, FIFO or device node named as a replay file is refused
// at once, so that creating a replay never blocks the caller. The device is used on the
// application's thread; its own lock keeps the stream, the line buffer and the wait consistent
// and is never held while the device sleeps or waits for data. With blocking I/O a paced read
// of a fetch notes the pacing deadline instead of sleeping (TQV_WaitMode::Defer): the fetch
// waits for it without its source's lock, in one wait.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/QV_BaseDevice.h"
#include "core/QV_Exceptions.h"
#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"

// A replay file that cannot be opened; no device is made.
class EFOpenError : public EQVException {
public:
    using EQVException::EQVException;
};

class TQV_FileDeviceItem : public TQV_BaseDevice {
public:
    // Largest piece copied from the file into the receive ring at a time.
    static constexpr uint32_t kChunkSize = 10240;
    // Largest piece of text taken from the receive ring into the line buffer at a time; a text
    // without line end is handed out in pieces of at most this length.
    static constexpr uint32_t kLinePieceSize = 700;

    // Opens the file for reading. Throws EFOpenError (after recording QV_DeviceNotFound and
    // logging it) when the file is missing, unreadable or no regular file.
    TQV_FileDeviceItem(int32_t logIndex, int32_t sourceID, TQV_Event* event, bool eventFlag,
                       const std::string& fileName);
    ~TQV_FileDeviceItem() override;

    // "QV_File: Filename=" + file name.
    std::string ToString() const override;
    // Text files: closed once the end of the file was reported. Other kinds: refills the receive
    // ring from the file; closed when nothing more can be read.
    bool CheckDeviceClosed() override;
    // Starts the replay again at the file's beginning (the ring's unread bytes are dropped).
    void ResetDevice() override;
    // Frees the stream: a closed replay cannot be opened again.
    void ClosePort() override;
    // Reads the first chunk; an empty file fails with QV_Err_EndOfFile unless it loops.
    bool OpenPort(std::string& errorText) override;
    // After the pacing wait (see PassWait): one line for text files (n unused), else n bytes from
    // the ring.
    std::string DeviceRead(uint8_t n) override;
    // Commands are accepted and dropped.
    bool DeviceWrite(const std::string& data) override;
    bool ConfirmPeekedData(int32_t n) override;
    bool PeekChar(uint8_t& b) override;
    bool PeekInto(std::string& out, int32_t n) override;
    std::string PeekData(int32_t n) override;
    // After the pacing wait, as PeekInto.
    bool LookAtReceived(TRingLook& look) override;

    // The next read, or peek, waits until ms have passed from now (0 = no wait).
    void SetWaitMs(uint32_t ms) override;
    // Copies file bytes into the receive ring, within its free space; false without a stream,
    // at the end of a file that does not loop, or when the ring refused a chunk.
    bool ReadFileIntoBuffer();
    // Appends at most kLinePieceSize bytes of the receive ring to the line buffer, refilling an
    // empty ring from the file first.
    void ReadRawLine();
    // The next line without its CR LF; a text without line end comes in pieces.
    std::string ReadLine();
    // Records the end of the replay; true when the replay is at its end.
    bool SetEOF();
    // Milliseconds of the pacing wait still to go; 0 ends the wait.
    uint32_t RemainingWait();

    const std::string& FileName() const { return FFileName; }
    bool IsStreamOpen();

    // Start again at the file's beginning at its end; set by the source before opening.
    bool FLoopForEver = false;

private:
    static int32_t LogCreate(int32_t logIndex, const std::string& fileName);
    // The pacing wait at the start of a read or peek: false when the call must deliver nothing.
    // Without blocking I/O a read within the wait delivers nothing; with it the wait is slept
    // (TQV_WaitMode::Inline), noted for the fetch (Defer) or left for the next read (NoWait).
    bool PassWait(const char* operation);
    void CloseStream();
    // Text files: whether n bytes not yet handed out (line buffer, then ring) are at hand,
    // reading more of the file when they are not.
    bool HasPendingText(uint32_t n);
    uint32_t PendingTextCount();
    // Text files: the first n bytes not yet handed out, without removing them.
    std::string PeekText(uint32_t n, const char* operation);
    // Logs what a text peek found at its end, when the replay reported it.
    void LogEndOfFile(const char* operation);

    platform::CriticalSection FStreamLock QV_OBJECT_LOCK;  // FStream, FLineBuffer, FLastTick, FWaitMs
    platform::File FStream;                 // the open file; closed once the replay is closed
    const std::string FFileName;
    std::string FLineBuffer;
    uint64_t FLastTick = 0;
    // Written under FStreamLock; read without it first, so an unpaced read costs no lock.
    std::atomic<uint32_t> FWaitMs{0};
};
