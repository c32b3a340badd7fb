// The receiving half of the USB CDC thread: one block per call, routed to the user it belongs
// to. The card is read without the thread's lock; routing, the header's effects and the delivery
// happen under it, so a user that leaves meanwhile is never written to.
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
    if (!lib.Read(head, kPacketSize, count)) {
        ReadFailed(lib, nullptr, "Reading from USB failed", count, false);
        return;
    }
    if (count <= 0) {
        EmptyRead();
        return;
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
        return;
    }

    TCDCHeader h;
    ParseCDCHeader(head, CDCHeaderSize, h);
    const std::string headerHex = CDCHeaderToHex(h);
    const std::string headerText = CDCHeaderToStr(h);
    // A body larger than the block buffer is no block of this card.
    if (!IsValidCDCHeader(h) || h.BlockSize > kMaxBlockSize) {
        LogError(FLogID, "### CDC-Header-Block: " + headerHex + " ###");
        LogError(FLogID, "### " + headerText + " ###");
        SetError(kUsbThreadBadBlock, badFormat);
        LogError(FLogID, "### " + badFormat + ", BlockData=" + headerHex + " ###");
        return;
    }
    int64_t bodyRead = count - static_cast<int32_t>(CDCHeaderSize);
    std::memcpy(body, head + CDCHeaderSize, static_cast<size_t>(bodyRead));

    // ---- routing and the header's effects, under the lock ----
    TQV_UsbDevice* target = nullptr;
    uint8_t userid = 255;
    bool drop = false;
    const bool tools = IsCDCToolsData(h);
    {
        platform::MutexLock g(FLock);
        const std::string useridLine = "### userid=";
        if (tools) {
            LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock ToolsData");
            target = FToolsDevice;
            userid = target ? target->GetCFUserID() : 255;
            FToolsDevice = nullptr;
            Detail(nullptr, "### CDC-Header-Block: " + headerHex + " ###");
            Detail(nullptr, "### " + headerText + " ###");
            Detail(nullptr, useridLine + std::to_string(userid) + " ###");
            if (!target) {
                // Nobody asked for tools data (or the asker left): nothing can take them.
                LogError(FLogID, "TQV_UsbThread.ReadCDCBlock ToolsData without a user waiting for it -> ignore");
                drop = true;
            }
        } else {
            userid = GetCDCUserID(h);
            Detail(nullptr, "### CDC-Header-Block: " + headerHex + " ###");
            Detail(nullptr, "### " + headerText + " ###");
            Detail(nullptr, useridLine + std::to_string(userid) + " ###");
            if (h.UserWord == 0 && h.ReadAddress == 0) {
                userid = 255;
                LogError(FLogID, "TQV_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
            }
            if (userid != 255 && !FDevices[userid]) {
                TQV_UsbDevice* found = nullptr;
                size_t at = 0;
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
                if (found) {
                    FDevices[userid] = found;
                    FNewDevices.erase(FNewDevices.begin() + static_cast<std::ptrdiff_t>(at));
                    LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(userid) +
                                        "]=" + found->GetStatusText());
                } else {
                    LogError(FLogID, "TQV_UsbThread.ReadCDCBlock FDevices[" + std::to_string(userid) +
                                         "]=nil, aber FNewDevices NICHT gefunden");
                    LogListsLocked();
                    drop = true;
                }
            }
            if (userid == 255) {
                for (TQV_UsbDevice* d : FNewDevices) {
                    if (!d->FTooManyUsers.load()) {
                        target = d;
                        break;
                    }
                }
                if (!target) {
                    LogError(FLogID, "TQV_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
                    target = FOwner;
                    LogListsLocked();
                    drop = true;
                }
            } else if (!drop) {
                target = FDevices[userid];
                if (!target) target = FOwner;
            }
        }

        if (!drop) {
            LogLine(FLogID, "TQV_UsbThread.ReadCDCBlock target " + target->GetStatusText());
            if (target->FLogID != FLogID.load() && target->FLowLevelLog.load()) {
                LogLine(target->FLogID, "### CDC-Header-Block: " + headerHex + " ###");
                LogLine(target->FLogID, "### " + headerText + " ###");
                LogLine(target->FLogID, useridLine + std::to_string(userid) + " ###");
            }
            if (target->SaveRawData()) target->WriteBinaryData(head, static_cast<int32_t>(CDCHeaderSize));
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
                const std::string frame = MakeChannelSelectionReport(selection);
                InsertReport(target, frame);
                if (!target->SaveRawData()) target->WriteBinaryData(frame);
                LogBoth(target, "### ReadCDCBlock ChannelSelectionData added: " + StrToHex(frame), false);
            }
            if (IsCDCMultiUSB(h)) target->SetMultiUSB();
            if (HasCDCRepeatAddress(h)) target->SetRepeatAddr(GetCDCStreamAddress(h));
        }
    }

    // ---- the body, without the lock ----
    const int64_t blockSize = h.BlockSize;
    // Each read waits at most the read time-out; a card that stops inside a block gets the
    // reads the rest needs and two more, then the block counts as short.
    const int64_t maxReads = (blockSize - bodyRead + kPacketSize - 1) / kPacketSize + 2;
    for (int64_t reads = 0; bodyRead < blockSize && reads < maxReads && !FThread.Terminated(); ++reads) {
        int32_t n = 0;
        if (!lib.Read(body + bodyRead, kPacketSize, n)) {
            ReadFailed(lib, target, "Reading CDC-Block failed", n, true);
            return;
        }
        bodyRead += n;
    }
    if (drop) {
        LogError(FLogID, "ReadCDCBlock: ignore invalid data " + BytesHex(body, static_cast<size_t>(bodyRead)));
        return;
    }

    platform::MutexLock g(FLock);
    if (!IsRegisteredLocked(target)) {
        LogError(FLogID, "ReadCDCBlock: the user left while its block was read -> ignore");
        return;
    }
    if (bodyRead != blockSize) {
        const std::string text = "ReadCDCBlock: not enough bytes! requested=" + std::to_string(blockSize) +
                                 ", received=" + std::to_string(bodyRead);
        SetError(kUsbThreadBadBlock, text);
        LogBoth(target, "### " + text + ", BlockData=" + headerHex + " ###", true);
        return;
    }
    if (target->SaveRawData()) target->WriteBinaryData(body, static_cast<int32_t>(blockSize));
    if (h.ByteCount == 0) return;
    std::string payload(reinterpret_cast<const char*>(body) + GetCDCOffset(h), h.ByteCount);

    if (!tools && FOwner && FOwner->FDeviceStartState.load() == ds_unknown) FOwner->CheckTimeStampBytes(payload);
    if (tools) {
        if (DetailWanted(target))
            Detail(target, "### ReadCDCBlock ToolsData Received(" + std::to_string(h.ByteCount) + "): " + HexForLog(payload));
        target->ToolsBuffer()->WriteAnsiStringAll(payload);
        FEmptyReads.store(0);
        // A flash read continues with its next step; that step may queue a command, so it runs
        // without the lock while the device is marked in use.
        Pin(target);
        FLock.unlock();
        try {
            target->ContinueFlashRead();
        } catch (...) {
            FLock.lock();
            Unpin(target);
            throw;
        }
        FLock.lock();
        Unpin(target);
        return;
    }
    if (userid >= 1 && userid <= 4 && FIgnoreData[userid].load()) {
        LogBoth(target,
                "### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[" + std::to_string(userid) + "] (" +
                    std::to_string(h.ByteCount) + "): " + HexForLog(payload),
                false);
        target->ReceiveBuffer()->SetReceivedDataIgnored();
        return;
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
    if (!target->SaveRawData()) target->WriteBinaryData(payload);
    FEmptyReads.store(0);
}
