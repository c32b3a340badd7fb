// The receiving half of the USB CDC thread: one block per call, routed to the user it belongs
// to. A call reads the header (ReadBlockHeader), finds the block's user (RouteBlock) and applies
// the header's flags to it (ApplyHeader), reads the rest of the block (ReadBlockBody) and hands
// its payload to the user's rings (DeliverBlock). The card is read without the thread's lock;
// routing, the header's effects and the delivery happen under it, so a user that leaves meanwhile
// is never written to. The user's save file is written after the lock is let go, the user marked
// in use meanwhile (SaveOutsideLock): a slow disk holds up this reader, not the card's other users
// and the application's threads that queue commands.
#include <cstdio>
#include <cstring>

#include "core/CircularBuffer.h"
#include "core/LogUnit.h"
#include "core/QV_Report.h"
#include "core/QV_Utils.h"
#include "local_devices/QV_LibUsbClasses.h"
#include "local_devices/QV_UsbDevice.h"
#include "local_devices/QV_UsbThread.h"

namespace {

std::string BytesHex(const uint8_t* p, size_t n) { return HexForLog(std::string(reinterpret_cast<const char*>(p), n)); }

// The card's refusal of a further user: a 21- or 37-byte payload with $7F $FA as its third and
// fourth bytes that says "Too Many".
bool IsTooManyUsers(const std::string& payload) {
    if (payload.size() != 21 && payload.size() != 37) return false;
    if (static_cast<uint8_t>(payload[2]) != 0x7F || static_cast<uint8_t>(payload[3]) != 0xFA) return false;
    return payload.find("Too Many") != std::string::npos;
}

}  // namespace

void TQV_UsbThread::ReadCDCBlock() {
    std::shared_ptr<TQV_LibUsbDeviceCDC> lib = LibDevice();
    if (!lib) {
        LogError(FLogID, "TQV_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
        return;
    }
    try {
        ReadBlock(*lib);
    } catch (const std::exception& e) {
        LogException(FLogID, "TQV_UsbThread.ReadCDCBlock failed", e);
        throw;
    }
}

bool TQV_UsbThread::DetailWanted(TQV_UsbDevice* target) {
    return (FOwner && FOwner->FLowLevelLog.load()) || (target && target->FLowLevelLog.load());
}

void TQV_UsbThread::Detail(TQV_UsbDevice* target, const std::string& text) {
    if (FOwner && FOwner->FLowLevelLog.load()) LogLine(FLogID, text);
    if (target && target->FLogID != FLogID.load() && target->FLowLevelLog.load()) LogLine(target->FLogID, text);
}

void TQV_UsbThread::InsertReport(TQV_UsbDevice* target, const std::string& frame) {
    TCircularBuffer* ring = target->ReceiveBuffer();
    if (ring->InsertAnsiString(frame)) return;
    target->SetBufferOverflow();
    SetError(FErrorCode.load(), "ReadCDCBlock: Receive buffer overflow, buffer cleared");
    LogBoth(target, "ReadCDCBlock: Receive buffer overflow, buffer cleared", true);
    ring->Clear();
    ring->InsertAnsiString(frame);
}

void TQV_UsbThread::ReadFailed(TQV_LibUsbDeviceCDC& lib, TQV_UsbDevice* device, const std::string& tag,
                               int32_t count, bool body) {
    if (!LibDevice()) {
        LogError(FLogID, "TQV_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
        return;
    }
    int32_t code = lib.GetLastError();
    {
        platform::MutexLock g(FLock);
        // A user that left while the body was read cannot take the error; the owner does.
        TQV_UsbDevice* target = device && IsRegisteredLocked(device) ? device : FOwner;
        std::string line = "### " + tag + ": " + lib.GetLastErrorText() + " ###";
        if (target) {
            target->SetSystemErrorMsg(code, tag, lib.GetLastErrorText());
            line = "### " + target->GetLastErrorText() + " ###";
        }
        if (body) {
            LogBoth(target, line, true);
            LogBoth(target, "### BytesToRead=" + std::to_string(kPacketSize) + ", BytesRead=" + std::to_string(count) + " ###",
                    true);
        } else {
            LogError(FLogID, line);
        }
    }
    // An input/output error or a card that is gone: the card is treated as gone or in use.
    if (code == 4 || code == 1) code = kUsbThreadCardGone;
    FErrorCode.store(code);
    FThread.Terminate();
}

void TQV_UsbThread::EmptyRead() {
    bool pending;
    bool refClockError;
    {
        platform::MutexLock g(FLock);
        pending = !FCommands.empty();
        refClockError = FOwner && FOwner->FReferenceClockError.load();
    }
    if (pending) {
        LogError(FLogID, "ReadCDCBlock: nothing received, but pending commands");
        return;
    }
    const std::string ending = "ReadCDCBlock: nothing received, terminate Thread";
    if (FCloseRequested.load()) {
        SetError(kUsbThreadTimeout, ending);
        if (FOwnerStopped.load())
            LogLine(FLogID, "QV_UsbThread: " + ending);
        else
            LogError(FLogID, "QV_UsbThread: " + ending);
        FThread.Terminate();
        return;
    }
    if (refClockError) {
        LogError(FLogID, "ReadCDCBlock: timeout during reference clock error -> ignore");
        return;
    }
    const int32_t count = FEmptyReads.fetch_add(1) + 1;
    if (count > FEmptyReadLimit) {
        SetError(kUsbThreadTimeout, ending);
        LogError(FLogID, "QV_UsbThread: " + ending);
        FThread.Terminate();
    } else {
        LogError(FLogID, "ReadCDCBlock: timeout count =" + std::to_string(count) + " -> ignore");
    }
}

void TQV_UsbThread::ReadBlock(TQV_LibUsbDeviceCDC& lib) {
    uint8_t head[kPacketSize];
    // The body; each read asks for a whole packet, so the buffer holds one packet more than the
    // largest body (a card sends whole packets; asking for less could overflow).
    uint8_t body[kMaxBlockSize + kPacketSize];
    int32_t count = 0;
    TBlockHeader header;
    if (!ReadBlockHeader(lib, head, count, header)) return;
    int64_t bodyRead = count - static_cast<int32_t>(CDCHeaderSize);
    std::memcpy(body, head + CDCHeaderSize, static_cast<size_t>(bodyRead));

    TBlockRoute route;
    {
        platform::MutexLock g(FLock);
        route = RouteBlock(header);
        if (!route.Drop) {
            TSaveBytes save;
            ApplyHeader(route, header, head, save);
            SaveOutsideLock(route.Target, save, false);
        }
    }
    if (!ReadBlockBody(lib, route, header.Words.BlockSize, body, bodyRead)) return;
    if (route.Drop) {
        LogError(FLogID, "ReadCDCBlock: ignore invalid data " + BytesHex(body, static_cast<size_t>(bodyRead)));
        return;
    }
    platform::MutexLock g(FLock);
    TSaveBytes save;
    bool continueFlashRead = false;
    if (DeliverBlock(route, header, body, bodyRead, save, continueFlashRead))
        SaveOutsideLock(route.Target, save, continueFlashRead);
}

bool TQV_UsbThread::ReadBlockHeader(TQV_LibUsbDeviceCDC& lib, uint8_t* head, int32_t& count, TBlockHeader& header) {
    count = 0;
    if (!lib.Read(head, kPacketSize, count)) {
        ReadFailed(lib, nullptr, "Reading from USB failed", count, false);
        return false;
    }
    if (count <= 0) {
        EmptyRead();
        return false;
    }
    {
        platform::MutexLock g(FLock);
        if (DetailWanted(nullptr))
            Detail(nullptr, "ReadCDCBlock: Header-Block lesen (" + std::to_string(count) + ") = " +
                                BytesHex(head, static_cast<size_t>(count)));
    }
    if (count != kPacketSize)
        LogError(FLogID, "ReadCDCBlock: Header-Block lesen, Soll=" + std::to_string(kPacketSize) +
                             ", Ist=" + std::to_string(count));
    const std::string badFormat = "ReadCDCBlock: CDC-Header-Block has bad format";
    if (count < static_cast<int32_t>(CDCHeaderSize)) {
        SetError(kUsbThreadBadBlock, badFormat);
        LogError(FLogID, "### " + badFormat + ", BlockData=" + BytesHex(head, static_cast<size_t>(count)) + " ###");
        return false;
    }
    ParseCDCHeader(head, CDCHeaderSize, header.Words);
    header.Hex = CDCHeaderToHex(header.Words);
    header.Text = CDCHeaderToStr(header.Words);
    // A body larger than the block buffer is no block of this card.
    if (!IsValidCDCHeader(header.Words) || header.Words.BlockSize > kMaxBlockSize) {
        LogError(FLogID, "### CDC-Header-Block: " + header.Hex + " ###");
        LogError(FLogID, "### " + header.Text + " ###");
        SetError(kUsbThreadBadBlock, badFormat);
        LogError(FLogID, "### " + badFormat + ", BlockData=" + header.Hex + " ###");
        return false;
    }
    return true;
}

TQV_UsbThread::TBlockRoute TQV_UsbThread::RouteBlock(const TBlockHeader& header) {
    const TCDCHeader& h = header.Words;
    TBlockRoute route;
    route.Tools = IsCDCToolsData(h);
    if (route.Tools) {
        LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock ToolsData");
        route.Target = FToolsDevice;
        route.UserID = route.Target ? route.Target->GetCFUserID() : 255;
        FToolsDevice = nullptr;
    } else {
        route.UserID = GetCDCUserID(h);
    }
    Detail(nullptr, "### CDC-Header-Block: " + header.Hex + " ###");
    Detail(nullptr, "### " + header.Text + " ###");
    Detail(nullptr, "### userid=" + std::to_string(route.UserID) + " ###");
    if (route.Tools) {
        if (!route.Target) {
            // Nobody asked for tools data (or the asker left): nothing can take them.
            LogError(FLogID, "TQV_UsbThread.ReadCDCBlock ToolsData without a user waiting for it -> ignore");
            route.Drop = true;
        }
        return route;
    }
    if (h.UserWord == 0 && h.ReadAddress == 0) {
        route.UserID = 255;
        LogError(FLogID, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
    }
    const uint8_t userid = route.UserID;
    if (userid != 255 && !FDevices[userid] && !FixNewUser(userid)) route.Drop = true;
    if (userid == 255) {
        for (TQV_UsbDevice* d : FNewDevices) {
            if (!d->FTooManyUsers.load()) {
                route.Target = d;
                break;
            }
        }
        if (!route.Target) {
            LogError(FLogID, "TQV_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
            route.Target = FOwner;
            LogListsLocked();
            route.Drop = true;
        }
    } else if (!route.Drop) {
        route.Target = FDevices[userid];
        if (!route.Target) route.Target = FOwner;
    }
    return route;
}

bool TQV_UsbThread::FixNewUser(uint8_t userid) {
    TQV_UsbDevice* found = nullptr;
    size_t at = 0;
    // From the last entry: one fixed to this card user id or asking for it, else one that asked
    // for no user.
    for (size_t i = FNewDevices.size(); i-- > 0 && !found;) {
        TQV_UsbDevice* d = FNewDevices[i];
        const uint8_t cf = d->GetCFUserID();
        if (cf == userid || (cf == 255 && d->FUserID.load() == userid)) {
            found = d;
            at = i;
        }
    }
    for (size_t i = FNewDevices.size(); i-- > 0 && !found;) {
        if (FNewDevices[i]->FUserID.load() == 255) {
            found = FNewDevices[i];
            at = i;
        }
    }
    if (!found) {
        LogError(FLogID, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(userid) +
                             "]=nil, aber FNewDevices NICHT gefunden");
        LogListsLocked();
        return false;
    }
    FDevices[userid] = found;
    FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(at));
    LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(userid) + "]=" + found->GetStatusText());
    return true;
}

void TQV_UsbThread::ApplyHeader(const TBlockRoute& route, const TBlockHeader& header, const uint8_t* head,
                                TSaveBytes& save) {
    const TCDCHeader& h = header.Words;
    TQV_UsbDevice* target = route.Target;
    const uint8_t userid = route.UserID;
    LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock target " + target->GetStatusText());
    if (target->FLogID != FLogID.load() && target->FLowLevelLog.load()) {
        LogLine(target->FLogID, "### CDC-Header-Block: " + header.Hex + " ###");
        LogLine(target->FLogID, "### " + header.Text + " ###");
        LogLine(target->FLogID, "### userid=" + std::to_string(userid) + " ###");
    }
    // Raw saving takes the header (and later the body); other saving the reports (the channel
    // selection, later the payload).
    const bool raw = target->SaveRawData();
    if (raw) save.Borrow(head, static_cast<int32_t>(CDCHeaderSize));
    if (FErrorCode.load() == kUsbThreadBadBlock) {
        // The loss of the earlier bad block is reported in front of this good one.
        const std::string frame = MakeUsbFramesLostReport();
        LogLine(FLogID, "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + StrToHex(frame));
        SetError(0, std::string());
        InsertReport(target, frame);
    }
    if (userid != 255) {
        const uint8_t cf = target->GetCFUserID();
        if (cf == 255) {
            target->SetCFUserID(userid);
            LogBoth(target, "### ReadCDCBlock: CF-UserID=" + std::to_string(userid), false);
        } else if (cf != userid) {
            LogError(FLogID, "ReadCDCBlock target.UserID stimmt nicht, soll=" + std::to_string(userid) +
                                 ", ist=" + std::to_string(cf));
        }
    }
    if (target->FReconnected.load() && HasCDCRepeatAddress(h)) {
        const uint32_t repeat = target->FRepeatAddr.load();
        const uint64_t expected = static_cast<uint64_t>(repeat) + h.ByteCount;
        const uint32_t found = GetCDCStreamAddress(h);
        if (expected != found) {
            LogBoth(target, "RepeatAddress failed: expected=" + IntToHex(repeat, 8) + ", found=" + IntToHex(found, 8), true);
            target->SetReconnectFailed(IsCDCDeviceRestarted(h), IsCDCBufferCleared(h));
        }
    }
    const uint32_t amount = GetCDCUserBufferAmount(h);
    target->SetCFBufferAmount(amount);
    Detail(target, "### ReadCDCBlock: CF-UserBuffer amount " + IntToGroupedStr(static_cast<int32_t>(amount), '.'));
    if (IsCDCBufferCleared(h)) {
        target->ReceiveBuffer()->Clear();
        LogBoth(target, "ReadCDCBlock: BufferCleared", false);
        if (userid >= 1 && userid <= 4 && FIgnoreData[userid].load()) {
            LogLine(FLogID, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[" + std::to_string(userid) + "]");
            FIgnoreData[userid].store(false);
        }
        target->ReceiveBuffer()->SetReceivedDataIgnored();
    }
    uint32_t selection = 0;
    if (GetCDCChannelSelection(h, selection)) {
        std::string frame = MakeChannelSelectionReport(selection);
        InsertReport(target, frame);
        LogBoth(target, "### ReadCDCBlock ChannelSelectionData added: " + StrToHex(frame), false);
        if (!raw) save.Keep(std::move(frame));
    }
    if (IsCDCMultiUSB(h)) target->SetMultiUSB();
    if (HasCDCRepeatAddress(h)) target->SetRepeatAddr(GetCDCStreamAddress(h));
}

bool TQV_UsbThread::ReadBlockBody(TQV_LibUsbDeviceCDC& lib, const TBlockRoute& route, int64_t blockSize,
                                  uint8_t* body, int64_t& bodyRead) {
    // Each read waits at most the read time-out; a card that stops inside a block gets the
    // reads the rest needs and two more, then the block counts as short.
    const int64_t maxReads = (blockSize - bodyRead + kPacketSize - 1) / kPacketSize + 2;
    for (int64_t reads = 0; bodyRead < blockSize && reads < maxReads && !FThread.Terminated(); ++reads) {
        int32_t n = 0;
        if (!lib.Read(body + bodyRead, kPacketSize, n)) {
            ReadFailed(lib, route.Target, "Reading CDC-Block failed", n, true);
            return false;
        }
        bodyRead += n;
    }
    return true;
}

bool TQV_UsbThread::DeliverBlock(const TBlockRoute& route, const TBlockHeader& header, const uint8_t* body,
                                 int64_t bodyRead, TSaveBytes& save, bool& continueFlashRead) {
    const TCDCHeader& h = header.Words;
    TQV_UsbDevice* target = route.Target;
    const uint8_t userid = route.UserID;
    continueFlashRead = false;
    if (!IsRegisteredLocked(target)) {
        LogError(FLogID, "ReadCDCBlock: the user left while its block was read -> ignore");
        return false;
    }
    const int64_t blockSize = h.BlockSize;
    if (bodyRead != blockSize) {
        const std::string text = "ReadCDCBlock: not enough bytes! requested=" + std::to_string(blockSize) +
                                 ", received=" + std::to_string(bodyRead);
        SetError(kUsbThreadBadBlock, text);
        LogBoth(target, "### " + text + ", BlockData=" + header.Hex + " ###", true);
        return false;
    }
    const bool raw = target->SaveRawData();
    if (raw) save.Borrow(body, static_cast<int32_t>(blockSize));
    if (h.ByteCount == 0) return true;
    const uint8_t* at = body + GetCDCOffset(h);
    std::string payload(reinterpret_cast<const char*>(at), h.ByteCount);

    if (!route.Tools && FOwner && FOwner->FDeviceStartState.load() == ds_unknown) FOwner->CheckTimeStampBytes(payload);
    if (route.Tools) {
        if (DetailWanted(target))
            Detail(target, "### ReadCDCBlock ToolsData Received(" + std::to_string(h.ByteCount) + "): " + HexForLog(payload));
        target->ToolsBuffer()->WriteAnsiStringAll(payload);
        FEmptyReads.store(0);
        // A flash read continues with its next step; that step may queue a command.
        continueFlashRead = true;
        return true;
    }
    if (userid >= 1 && userid <= 4 && FIgnoreData[userid].load()) {
        LogBoth(target,
                "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + std::to_string(userid) + "] (" +
                    std::to_string(h.ByteCount) + "): " + HexForLog(payload),
                false);
        target->ReceiveBuffer()->SetReceivedDataIgnored();
        return true;
    }
    if (DetailWanted(target)) Detail(target, "### ReadCDCBlock (" + std::to_string(h.ByteCount) + "): " + HexForLog(payload));
    if (IsTooManyUsers(payload)) {
        target->SetTooManyUsers();
        LogBoth(target, "ReadCDCBlock: Too Many Users (" + target->GetStatusText() + ")", false);
        if (payload.size() == 37) {
            const std::string users = payload.substr(21, 16);
            LogBoth(target, "ReadCDCBlock: Too Many Users connected=" + StrToHex(users), false);
            target->SetUserConnected(users);
            payload.resize(21);
        }
    }
    TCircularBuffer* ring = target->ReceiveBuffer();
    if (!ring->WriteAnsiStringAll(payload)) {
        target->SetBufferOverflow();
        ring->Clear();
        LogBoth(target, "ReadCDCBlock Buffer overflow -> Buffer cleared", true);
        ring->WriteAnsiStringAll(payload);
    }
    if (!raw) save.Borrow(at, static_cast<int32_t>(payload.size()));
    FEmptyReads.store(0);
    return true;
}

void TQV_UsbThread::SaveOutsideLock(TQV_UsbDevice* target, const TSaveBytes& save, bool continueFlashRead) {
    if (!target || (save.Length <= 0 && !continueFlashRead)) return;
    // The target cannot leave meanwhile: RemoveDevice waits while it is in use.
    Pin(target);
    FLock.unlock();
    try {
        if (save.Length > 0) target->WriteBinaryData(save.Data, save.Length);
        if (continueFlashRead) target->ContinueFlashRead();
    } catch (...) {
        FLock.lock();
        Unpin(target);
        throw;
    }
    FLock.lock();
    Unpin(target);
}
