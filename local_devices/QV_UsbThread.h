// The USB CDC thread: one per physical CDC card, shared by up to four users of that card (one
// TQV_UsbDevice each, possibly in different sources). It owns the card's libusb CDC object, sends
// the commands its users queue (switching the card to the sending user first) and reads the
// card's blocks, each of which names the user it belongs to (the block reader,
// QV_UsbBlockReader.cpp). In tool context the thread is never started: the application's thread
// runs its send and read steps one at a time.
//
// Ownership: the thread object is shared by its users and the process-wide list of threads
// (std::shared_ptr). The last user's close ends it, joins it and takes it out of the list. The
// devices it serves are borrowed: RemoveDevice clears every reference to a leaving device (queued
// commands keep only the sender's user id) and waits while the thread is working with that
// device outside its lock, so a device that has left is never touched again.
//
// Locks: FLock guards the device lists, the owner, the command list and the libusb object. It is
// never held while the card is read or written, while sleeping or while waiting for the thread;
// the thread marks a device as in use (FInUse) for such stretches instead. Lock order: the
// thread list's lock, then FLock, then device, ring and logger locks.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/QV_CDCBlockData.h"
#include "core/QV_LockOrder.h"
#include "platform/CriticalSection.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class TQV_UsbDevice;
class TQV_LibUsbDeviceCDC;

// Error codes of the thread (ErrorCode), read by the device's closed-device check.
constexpr int32_t kUsbThreadCardGone = 6;
constexpr int32_t kUsbThreadBadBlock = 74;
constexpr int32_t kUsbThreadTimeout = 110;
constexpr int32_t kUsbThreadException = 574;

class TQV_UsbThread {
public:
    // Bytes of one bulk read, and the largest block body the reader takes.
    static constexpr int32_t kPacketSize = 64;
    static constexpr uint32_t kMaxBlockSize = 1024;
    static constexpr int32_t kEmptyReadLimit = 5;
    static constexpr int32_t kToolEmptyReadFactor = 30;

    // A thread for owner's card, not yet open: Open follows (the thread list makes the object
    // under its lock and opens the card after leaving it).
    explicit TQV_UsbThread(TQV_UsbDevice* owner);
    // Opens the card (application's thread; waits for the card, no lock held) and starts the
    // thread unless createSuspended. When the open fails the thread is terminated and never
    // starts (Ended() is true); false then.
    bool Open(bool createSuspended) EXCLUDES(FLock);
    // Terminates and joins the thread (never from the thread itself), then frees what it owns.
    // The card object goes with its last user (see CloseUSB).
    ~TQV_UsbThread();
    TQV_UsbThread(const TQV_UsbThread&) = delete;
    TQV_UsbThread& operator=(const TQV_UsbThread&) = delete;

    // ---- users (application's threads) ----
    // Adds a further user; returns the new device count, -1 when the thread is ending.
    int32_t AddDevice(TQV_UsbDevice* device) EXCLUDES(FLock);
    // Removes a user, passing the owner role on when the owner leaves; the last one asks the
    // thread to close. Waits (lock released) while the thread works with the device. Returns the
    // remaining count.
    int32_t RemoveDevice(TQV_UsbDevice* device) EXCLUDES(FLock);
    // The device names the owner's card (same display name); marks it as a user of a card that
    // serves several users when the owner knows that the card does.
    bool HasDevice(TQV_UsbDevice* device) EXCLUDES(FLock);
    // True when the device is a user of this thread (also the departed last owner).
    bool IsRegistered(TQV_UsbDevice* device) EXCLUDES(FLock);
    // An ended thread drops every reference to the device, without passing the owner role on
    // (the owner that freed it goes; another user may still hold the thread).
    void Forget(TQV_UsbDevice* device) EXCLUDES(FLock);
    bool IsOwner(TQV_UsbDevice* device) EXCLUDES(FLock);

    // ---- the card ----
    bool OpenUSB() EXCLUDES(FLock);
    // Frees the card object; an in-flight read or write keeps it alive until it returns.
    void CloseUSB() EXCLUDES(FLock);
    bool GetUSBOpened() EXCLUDES(FLock);
    std::shared_ptr<TQV_LibUsbDeviceCDC> LibDevice() EXCLUDES(FLock);

    // ---- commands ----
    // Queues one item (length byte + command bytes) for the sender.
    void AddCommand(const std::string& item, TQV_UsbDevice* device) EXCLUDES(FLock);
    int32_t GetPendingCmdsCount() EXCLUDES(FLock);
    // Sends the first queued command unless the next-command delay runs (thread or tool step).
    void SendNextCommand() EXCLUDES(FLock);

    // ---- the block reader (QV_UsbBlockReader.cpp) ----
    // Reads at most one block and delivers it (thread or tool step); waits at most the read
    // time-out per 64-byte read.
    void ReadCDCBlock() EXCLUDES(FLock);

    // ---- running and ending ----
    // Asks the thread to end at its next read that brings nothing.
    void Close() EXCLUDES(FLock);
    // Tool context: one read or send step on the calling thread; true while not terminated.
    bool StepRead();
    bool StepSend();
    void Terminate() { FThread.Terminate(); }
    bool Terminated() const { return FThread.Terminated(); }
    bool Started() const { return FThread.Started(); }
    // The thread body has returned, or the thread never started and is terminated.
    bool Ended() const;
    // Waits up to ms for Ended(); true when it has ended. The wait is given up at once while the
    // interrupter (may be nullptr) is raised.
    bool WaitEnded(uint32_t ms, platform::Interrupter* interrupter = nullptr);
    // Terminate and join (never on the thread itself; no lock may be held).
    void StopAndJoin();

    int32_t ErrorCode() const { return FErrorCode.load(); }
    std::string ErrorText() const EXCLUDES(FErrorLock);
    int32_t LogID() const { return FLogID.load(); }

    // ---- state for tests and logs ----
    TQV_UsbDevice* Owner() EXCLUDES(FLock);
    TQV_UsbDevice* DeviceOf(uint8_t userID) EXCLUDES(FLock);
    std::vector<TQV_UsbDevice*> NewDevices() EXCLUDES(FLock);
    int32_t DeviceCount() EXCLUDES(FLock);
    bool IgnoreDataUntilStreamInterrupted(uint8_t userID) const;
    bool CloseRequested() const { return FCloseRequested.load(); }
    bool OwnerStopped() const { return FOwnerStopped.load(); }
    int32_t EmptyReads() const { return FEmptyReads.load(); }
    int32_t EmptyReadLimit() const { return FEmptyReadLimit; }
    TQV_UsbDevice* ToolsDevice() EXCLUDES(FLock);

private:
    struct CommandItem {
        std::string Item;       // length byte + command
        TQV_UsbDevice* Sender;  // borrowed; nullptr once the sender left
        uint8_t SenderUserID;   // the sender's card user id when known, else its requested id
    };

    void Execute(platform::Thread& self);
    bool Open_Linux() EXCLUDES(FLock);
    bool SendCommandIntern(TQV_UsbDevice* device, uint8_t userID, const std::string& item) EXCLUDES(FLock);
    bool SwitchUser(TQV_UsbDevice* device, uint8_t userID) EXCLUDES(FLock);
    // The card user id a command of this sender switches to; 255 when neither id is known.
    static uint8_t SwitchID(TQV_UsbDevice* device, uint8_t fallback);
    void SetError(int32_t code, const std::string& text) EXCLUDES(FErrorLock);

    // ---- steps of the block reader (QV_UsbBlockReader.cpp) ----
    // The 32 header bytes of a block, parsed, and their texts for the log lines.
    struct TBlockHeader {
        TCDCHeader Words;
        std::string Hex;   // CDCHeaderToHex
        std::string Text;  // CDCHeaderToStr
    };
    // Where a block goes.
    struct TBlockRoute {
        TQV_UsbDevice* Target = nullptr;  // the user that takes it (borrowed, registered)
        uint8_t UserID = 255;             // card user id of the block, 255 when it names none
        bool Tools = false;               // tools data for the user that asked for them
        bool Drop = false;                // read, then thrown away: no user takes it
    };
    // Bytes for a user's save file, written once the lock is let go: borrowed from the block's
    // buffers, or a report made for the user (kept here).
    struct TSaveBytes {
        const void* Data = nullptr;
        int32_t Length = 0;
        std::string Kept;
        TSaveBytes() = default;
        TSaveBytes(const TSaveBytes&) = delete;
        TSaveBytes& operator=(const TSaveBytes&) = delete;
        void Borrow(const void* data, int32_t length) {
            Data = data;
            Length = length;
        }
        void Keep(std::string bytes) {
            Kept = std::move(bytes);
            Borrow(Kept.data(), static_cast<int32_t>(Kept.size()));
        }
    };

    // One block: header, route, header effects, body, delivery.
    void ReadBlock(TQV_LibUsbDeviceCDC& lib) EXCLUDES(FLock);
    // Reads the first 64 bytes of a block into head (count of them) and checks its header. False
    // when there is no block to go on with: a failed read (the thread ends), an empty read
    // (counted), or a bad header (code 74, the loss reported in front of the next good block).
    bool ReadBlockHeader(TQV_LibUsbDeviceCDC& lib, uint8_t* head, int32_t& count, TBlockHeader& header) EXCLUDES(FLock);
    // The user the block belongs to: the tools asker, the user of its card user id (a waiting
    // user is fixed to that id by its first block), or the first unrefused waiting user of a
    // block that names none. Drop when none takes it (Target may then be the owner).
    TBlockRoute RouteBlock(const TBlockHeader& header) REQUIRES(FLock);
    // Moves the waiting user that belongs to this card user id into FDevices; false when none.
    bool FixNewUser(uint8_t userid) REQUIRES(FLock);
    // The header's effects on the (kept) target: frames-lost report after a bad block, card
    // user id, reconnection check, buffer amount, cleared buffer, channel selection, several
    // users, resumption address. save gets the raw header, or the channel-selection report.
    void ApplyHeader(const TBlockRoute& route, const TBlockHeader& header, const uint8_t* head, TSaveBytes& save)
        REQUIRES(FLock);
    // Reads the rest of the body (bodyRead bytes are there) in 64-byte reads, each waiting at
    // most the read time-out; stops short when the card stops sending or the thread ends.
    // False after a failed read (the target, or the owner, takes the error; the thread ends).
    bool ReadBlockBody(TQV_LibUsbDeviceCDC& lib, const TBlockRoute& route, int64_t blockSize, uint8_t* body,
                       int64_t& bodyRead) EXCLUDES(FLock);
    // Hands the payload to the target's tools or receive ring (or drops it while the user's
    // stream restarts), handles the card's "Too Many" refusal. False when nothing more happens
    // (the user left, or the block came short: code 74). Otherwise save gets the raw body or the
    // payload, and continueFlashRead says that a flash read goes on with its next step.
    bool DeliverBlock(const TBlockRoute& route, const TBlockHeader& header, const uint8_t* body, int64_t bodyRead,
                      TSaveBytes& save, bool& continueFlashRead) REQUIRES(FLock);
    // Writes save to the target's save file and continues its flash read, without FLock (let go
    // and taken again) while the target is marked in use.
    void SaveOutsideLock(TQV_UsbDevice* target, const TSaveBytes& save, bool continueFlashRead) REQUIRES(FLock);
    void EmptyRead() EXCLUDES(FLock);
    // A failed read: the error goes to the device (the owner for the header read), the thread ends.
    void ReadFailed(TQV_LibUsbDeviceCDC& lib, TQV_UsbDevice* device, const std::string& tag, int32_t count,
                    bool body) EXCLUDES(FLock);
    // Inserts one of the library's own reports into the target's ring; a full ring is cleared.
    void InsertReport(TQV_UsbDevice* target, const std::string& frame) REQUIRES(FLock);
    // A detail line: written when the owner logs low-level, to the target's logger when it does.
    void Detail(TQV_UsbDevice* target, const std::string& text) REQUIRES(FLock);
    // Some detail line would be written: the hex dumps of every block are made only then.
    bool DetailWanted(TQV_UsbDevice* target) REQUIRES(FLock);

    // Marks a device as used outside the lock; RemoveDevice waits until it is released.
    void Pin(TQV_UsbDevice* device) REQUIRES(FLock);
    void Unpin(TQV_UsbDevice* device) REQUIRES(FLock);
    // Waits, letting FLock go meanwhile, until the device is no longer in use.
    void WaitNotInUse(TQV_UsbDevice* device) REQUIRES(FLock);
    bool IsRegisteredLocked(TQV_UsbDevice* device) REQUIRES(FLock);
    int32_t CountLocked() REQUIRES(FLock);
    void LogListsLocked() REQUIRES(FLock);
    // Lines to the thread's logger and, when it differs, the device's.
    void LogBoth(TQV_UsbDevice* device, const std::string& text, bool error);

    platform::Mutex FLock QV_OBJECT_LOCK;    // guards the fields below up to FInUse
    std::condition_variable FInUseReleased;  // signalled with FLock's mutex when FInUse shrinks
    TQV_UsbDevice* FOwner GUARDED_BY(FLock);
    std::vector<TQV_UsbDevice*> FNewDevices GUARDED_BY(FLock);
    std::array<TQV_UsbDevice*, 5> FDevices GUARDED_BY(FLock){};  // index 1..4 = card user id
    TQV_UsbDevice* FCurrentDevice GUARDED_BY(FLock);
    TQV_UsbDevice* FToolsDevice GUARDED_BY(FLock) = nullptr;
    std::shared_ptr<TQV_LibUsbDeviceCDC> FLibDeviceCDC GUARDED_BY(FLock);
    std::deque<CommandItem> FCommands GUARDED_BY(FLock);
    std::vector<TQV_UsbDevice*> FInUse GUARDED_BY(FLock);

    std::atomic<int32_t> FLogID;
    std::array<std::atomic<bool>, 5> FIgnoreData{};  // IgnoreDataUntilStreamInterrupted, by user id
    std::atomic<int32_t> FErrorCode{0};
    mutable platform::Mutex FErrorLock QV_OBJECT_LOCK;  // guards FErrorText (a leaf)
    std::string FErrorText GUARDED_BY(FErrorLock);
    std::atomic<int32_t> FEmptyReads{0};
    int32_t FEmptyReadLimit = kEmptyReadLimit;
    std::atomic<bool> FCloseRequested{false};
    std::atomic<bool> FOwnerStopped{false};
    std::atomic<bool> FOpenFailureLogged{false};

    mutable platform::ManualEvent FEnded;  // set when the body returns (or the thread never starts)
    std::atomic<bool> FJoinClaimed{false};
    platform::ManualEvent FJoined;  // set once the claimer of the join has joined
    platform::Thread FThread;
};

// The process-wide list of CDC threads, so that a further user of a card finds the thread of
// the first. Its own lock guards the list; it holds shared references.
class TQV_UsbThreadList {
public:
    // The running thread that serves the device's card, with its card open (false when none).
    static bool CheckThread(TQV_UsbDevice* device);
    // The card's thread when the card serves several users (the device is added to it); nullptr
    // when the card is busy; else a new thread that opens the card for the device.
    static std::shared_ptr<TQV_UsbThread> GetThread(TQV_UsbDevice* device, bool createSuspended);
    // Takes the thread out of the list; true for the one caller that did.
    static bool RemoveThread(const std::shared_ptr<TQV_UsbThread>& thread);
    static int32_t Count();
};

// Made at loading (before the source table) and freed at unloading (before the libusb context).
void InitUsbDeviceUnit();
void FinalizeUsbDeviceUnit();
