// The report fetch of a source: kept reports first, then the next sample of a packed block,
// then one report of the report reader, decoded by the processor of the device kind.
#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Header.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpServer.h"
#include "sources/MultiSource.h"
#include "sources/QV_Source.h"

TQV_Result TSourceItem::Produce(TGetReportItem* order, int64_t& deviceMs, TQV_WaitMode mode,
                                TQV_DeferredWait& wait) {
    // The order is current only while it is produced, also when production throws.
    struct CurrentOrder {
        TGetReportItem*& slot;
        CurrentOrder(TGetReportItem*& s, TGetReportItem* o) : slot(s) { slot = o; }
        ~CurrentOrder() { slot = nullptr; }
    } current(FCurrentOrder, order);
    wait = TQV_DeferredWait();
    if (FDevice) FDevice->SetWaitMode(mode);
    TQV_Result r;
    try {
        r = GetReport(order->FText, deviceMs);
    } catch (...) {
        if (FDevice) FDevice->SetWaitMode(TQV_WaitMode::Inline);
        throw;
    }
    // The production may have closed the device; a new one starts with waits in place.
    if (FDevice) {
        // A wait noted by a read counts only when nothing came: what came is delivered now. A
        // recovery counts in both cases (a card that streams on is still renewed once a day).
        if (FDevice->TakeDeferredWait(wait) && wait.kind != TQV_DeferredWait::Kind::Recovery &&
            (!order->FText.empty() || r != QV_No_Err))
            wait = TQV_DeferredWait();
        FDevice->SetWaitMode(TQV_WaitMode::Inline);
    }
    return r;
}

void TSourceItem::GetReportForOrder(TGetReportItem* order) {
    order->FState.store(1, std::memory_order_relaxed);
    order->FText.clear();
    int64_t deviceMs = -1;
    TQV_Result r = QV_No_Err;
    // The fetch's time (ticks) runs from its first wait: the read time-out of a receive-event or
    // line wait, or until a replay's pacing deadline. Once it is up the production is tried once
    // more without waiting, as a blocking read judges what came after its time-out.
    uint64_t deadline = 0;
    bool timed = false, paced = false;
    TQV_WaitMode mode = TQV_WaitMode::Defer;
    TQV_DeferredWait wait;
    // An archive whose writer is behind: waited for without the lock before the fetch returns
    // (a production that archives a report ends the fetch, or its line is empty and the fetch
    // goes on at most until its deadline).
    std::shared_ptr<TQV_ArchiveStore> archive;
    // That wait is one of the fetch's waits without the lock: entered under the lock as the fetch
    // ends, so that a close or a reopen ends it as it ends the others. A fetch cut short by its
    // interrupter makes no such wait.
    bool roomWait = false;
    // One recovery of the device's link per fetch at most, as when a read made it itself.
    bool recovered = false;
    auto enterRoomWait = [&] {
        if (!archive) return;
        FUnlockedWaits.Enter();
        roomWait = true;
    };
    // Devices a fatal result closed: their closes, which may wait for the peer, are made without
    // the lock as the fetch returns (also when it throws): counted among the running closes once
    // taken, they must run.
    struct Closes {
        TSourceItem& source;
        std::vector<std::shared_ptr<TQV_BaseDevice>> devices;
        ~Closes() { source.RunCloses(std::move(devices)); }
    } closes{*this, {}};
    YieldToClose();
    for (;;) {
        {
            platform::MutexLock guard(FSourceLock);
            // Devices the production took out (a fatal result) are this fetch's to close, also
            // when it throws: left in FDetached, an open one would wait for the next fetch or close.
            try {
                r = Produce(order, deviceMs, mode, wait);
            } catch (...) {
                TakeDetachedInto(closes.devices);
                throw;
            }
            TakeDetachedInto(closes.devices);
            if (!archive) archive = TakeArchiveRoomWait();
            std::string command;
            if (FActualDevice && FActualDevice->TakeDeferredCommand(command)) {
                // Commands whose writes wait for the card's answer (a command step, an FHR read's
                // next slice): made without the lock, in their order. A failure is the reader's
                // next answer, which this fetch gives unless it has one already; a close or a
                // reopen meanwhile ends the fetch as a cut wait does.
                wait = TQV_DeferredWait();
                const bool answered = !order->FText.empty() || r != QV_No_Err;
                bool failed = false;
                bool sameDevice = false;
                do {
                    const TQV_WriteOutcome outcome = WriteCommandUnlocked(command, sameDevice);
                    if (!sameDevice) break;
                    failed = FActualDevice->DeferredCommandWritten(command, outcome) || failed;
                } while (FActualDevice->TakeDeferredCommand(command));
                if (sameDevice && failed && !answered && !FInterrupt.Raised()) continue;
                enterRoomWait();
                break;
            }
            if (wait.kind == TQV_DeferredWait::Kind::Recovery) {
                // The recovery waits for the card without the lock; what the production found
                // is given afterwards, else the fetch produces again.
                wait = TQV_DeferredWait();
                const bool answered = !order->FText.empty() || r != QV_No_Err;
                if (!recovered && !FInterrupt.Raised()) {
                    recovered = true;
                    RecoverUnlocked();
                    if (!answered && !FInterrupt.Raised()) continue;
                }
                enterRoomWait();
                break;
            }
            // A raised interrupter: a close or a reopen is about to take the source. No wait this
            // time: the fetch answers as a wait that brought nothing. The wait's descriptor of a
            // line goes before the source does: the close or reopen takes the line next.
            if (wait.kind == TQV_DeferredWait::Kind::None || FInterrupt.Raised()) {
                wait = TQV_DeferredWait();
                enterRoomWait();
                break;
            }
            const uint64_t now = GetTickMs();
            if (wait.kind == TQV_DeferredWait::Kind::Deadline) {
                // The pacing deadline is waited for whole, once per fetch, as a blocking read
                // sleeps it. Noted again, the clock did not move on as it should: no more waits.
                if (paced) {
                    deadline = now;
                } else if (!timed || wait.untilTick > deadline) {
                    deadline = wait.untilTick;
                }
                paced = true;
            } else if (!timed) {
                deadline = now + wait.timeoutMs;
            }
            timed = true;
            if (now >= deadline) {
                mode = TQV_WaitMode::NoWait;
                continue;
            }
            FUnlockedWaits.Enter();
        }
        const TQV_CardWait waited = WaitForCard(wait, deadline, &FInterrupt);
        // The wait's descriptor of a line goes with it: a close or a reopen may take the line
        // once the wait is over, also before this fetch has its source back.
        wait = TQV_DeferredWait();
        FUnlockedWaits.Leave();
        if (waited == TQV_CardWait::Interrupted) break;
        if (waited == TQV_CardWait::TimedOut) mode = TQV_WaitMode::NoWait;
    }
    if (roomWait) {
        // Left also when the wait throws; the store goes only afterwards, outside the count.
        struct Leave {
            TUnlockedWaits& waits;
            ~Leave() { waits.Leave(); }
        } leave{FUnlockedWaits};
        archive->WaitForRoom(&FInterrupt);
    }
    order->FDeviceMs = deviceMs;
    order->FResultCode = r;
    order->FState.store(2, std::memory_order_relaxed);
}

TQV_Result TSourceItem::CloseLostLink(std::string& line) {
    FDevice->LinkLost(line);
    LogError(FLogID, FName + ".GetReport: Port closed because of DisconnectedError");
    DetachDevice();
    FLostLinkGeneration = FDeviceGeneration;
    return QV_Err_Disconnected;
}

bool TSourceItem::ConnectionClosed() const {
    if (!FActualDevice || !FDevice) return true;
    // A link the device's recovery could not make again keeps its port closed: as after a lost
    // data link, the reports its ring still holds come first (FetchReport).
    // A USB card whose recovery is pending counts as open: the next fetch tries again.
    if (DeviceKind(FDevice->FDeviceType).usb && FDevice->RecoverPending()) return false;
    return !FDevice->IsConnected();
}

int32_t TSourceItem::GetReportIntervalMs() const {
    if (FDecode.FLastDataHeader == kNoHeader) return 0;
    return IntervalMsByCode[(FDecode.FLastDataHeader >> 8) & 0x0F];
}

TQV_Result TSourceItem::GetReport(std::string& line, int64_t& deviceMs) {
    line.clear();
    deviceMs = -1;
    // Application data that subscribers sent to the data server comes before any report.
    std::string appData;
    if (FTcpServer && FTcpServer->GetAppData(appData)) {
        line = "7F40; " + appData;
        LogLine(FLogID, FName + ".GetReport AppData " + line);
        return QV_No_Err;
    }
    if (FReportHook) return FReportHook(line, deviceMs);
    if (ConnectionClosed()) {
        if (FDevice) {
            // The source reads a closed port no more: a close due to the device's peer is made
            // by this fetch.
            FDevice->NoteDueClose();
            // Its own recovery could not open it again (a network card's reopen): nothing
            // reopens it, so the connection is closed, as after a fatal result.
            if (FActualDevice && FDevice->LinkLost()) return CloseLostLink(line);
        }
        // A device can close itself while the report before it is read: a replay whose last
        // frame has no separator meets its end of file there. Its end is handed on once, so the
        // application learns that the replay is over.
        // A network card whose data connection the card dropped closes itself the same way; its
        // error goes through the fetch's table like any reader's result.
        if (FActualDevice && FDevice && FDevice->GetLastErrorCode() != QV_No_Err) {
            const TQV_Result r = FActualDevice->CheckDeviceError(line);
            if (line == FLastErrorText) {
                line.clear();
                return QV_No_Err;
            }
            FLastErrorText = line;
            const TReportDecoder decoder = DeviceKind(FDevice->FDeviceType).decoder;
            if (decoder != TReportDecoder::Text && decoder != TReportDecoder::Feed) ApplyResultTable(r, line);
            return r;
        }
        return QV_No_Err;
    }

    TQV_Result result = QV_No_Err;
    if (FDecode.FSamplesLeft > 0) {
        ProcessPackedReport(FDecode, *this, line);
    } else {
        result = FetchReport(line);
    }
    if (FActualDevice) deviceMs = FActualDevice->FDeviceMs;

    if (line.rfind("7015;", 0) == 0) {
        FKeptTextReport = CheckDataPerSecondCounter(FDecode, *this);
        if (!FKeptTextReport.empty())
            LogLine(FLogID, FName + ".GetReport - Fehlermeldung aufbewahren: " + FKeptTextReport);
    }
    if (line.rfind("7900;", 0) == 0) FDecode.FWLTSyncErrorSeen = true;
    // A reconnected card may stay silent for one report interval and one read time-out (only a
    // USB CDC card's recovery asks; other kinds ignore it).
    if (FDecode.FHeader < 0x7000 && FDecode.FLastDataHeader != kNoHeader && FDevice)
        FDevice->SetReconnectTimeoutMs(static_cast<uint32_t>(GetReportIntervalMs()) + FDevice->FReadTimeoutMs.load());
    return result;
}

// Step 5 of the fetch: one report of the reader (or a kept one), decoded by device kind.
TQV_Result TSourceItem::FetchReport(std::string& line) {
    std::string& raw = FRawReport;
    TQV_Result result;
    const TDeviceKindInfo& kind = DeviceKind(FDevice ? FDevice->FDeviceType : QV_BinFile);
    // An archive's decoder report only switches the decoder: it is no answer of its own, and the
    // fetch takes the report after it, at once when that is there, else with its usual wait (the
    // read that finds nothing notes it). The last of too many in a row is decoded below like any
    // report, and the fetch answers with an empty line, so that it keeps its source's lock no
    // longer when a remote server sends nothing else.
    for (uint32_t taken = 1;; ++taken) {
        try {
            result = ProcessString(raw);
        } catch (const std::exception& e) {
            LogException(FLogID, FName + ".GetReport ProcessString failed", e);
            throw;
        }
        if (result == QV_Err_ReceiveBufferCleared || result == QV_Err_ReceiveBufferOverflow) result = QV_No_Err;
        if (kind.decoder != TReportDecoder::Archive || result != QV_No_Err || taken == kDecoderReportsPerFetch ||
            !TakeArchiveDecoderReport(raw))
            break;
    }
    // A lost link's ring gave its last whole report: what is left (nothing, or the start of a
    // frame that never ends, with the reopen's own error) closes the connection.
    if (FDevice && FDevice->LinkLost() && (raw.empty() || result != QV_No_Err)) return CloseLostLink(line);

    if (result == QV_No_Err_ASCII) {
        line = raw;
        TakeDllData(line);
        return QV_No_Err;
    }
    if (kind.decoder == TReportDecoder::Text) {
        line = raw;
        TakeDllData(line);
        if (result == QV_No_Err && !line.empty()) ProcessTxtReport(FDecode, line);
    } else if (kind.decoder == TReportDecoder::Feed) {
        // Only report lines take the source's separator; error texts stay as they are.
        line = result == QV_No_Err ? ReplaceDecimalSeparator(raw, FDecode.FFormatSettings.DecimalSeparator) : raw;
        TakeDllData(line);
        if (result == QV_No_Err && !line.empty()) ProcessTxtReport(FDecode, line);
    } else {
        ApplyResultTable(result, raw);
        if (raw.empty()) {
            line.clear();
        } else if (result != QV_No_Err) {
            line = raw;
        } else {
            if (kind.decoder == TReportDecoder::Demo)
                line = ProcessDemoReport(FDecode, *this, raw);
            else if (kind.decoder == TReportDecoder::FPGA)
                line = ProcessFPGAReport(FDecode, *this, raw);
            else if (kind.decoder == TReportDecoder::Archive)
                DecodeArchivedReport(raw, line);
            else
                ProcessBinReport(FDecode, *this, raw, line);
            TakeDllData(line);
        }
    }

    // A replay asked to keep the card's pace waits the gate time of each measurement.
    if (!raw.empty() && result == QV_No_Err && FDecode.FIsMeasurement && FWaitInterval &&
        FDecode.FLastDataHeader != kNoHeader && FDevice && kind.replays)
        FDevice->SetWaitMs(static_cast<uint32_t>(GetReportIntervalMs()));
    return result;
}

void TSourceItem::ApplyResultTable(TQV_Result result, std::string& raw) {
    const char* closeReason = nullptr;
    switch (result) {
        case QV_Err_ServerDown:
            raw = "No connection to server. Please check if server is running";
            closeReason = ".GetReport: PortClosed because of ServerDownError";
            break;
        case QV_WriteError:
            raw = "No connection to device. Port closed";
            closeReason = ".GetReport: Port closed because of WriteError";
            break;
        case QV_HardwareFault:
            raw += " Connection closed";
            closeReason = ".GetReport: Port closed because of HardwareFault";
            break;
        case QV_DeviceNotConnected:
            if (DeviceKind(FDevice ? FDevice->FDeviceType : QV_BinFile).usb) {
                raw = "No connection to USB device. Please check connector";
                LogError(FLogID, FName + ".GetReport: USB DeviceNotConnectedError -> try again");
            } else {
                raw = "No connection to device. Port closed";
                closeReason = ".GetReport: Port closed because of DeviceNotConnectedError";
            }
            break;
        case QV_Err_Disconnected:
            raw = "No connection to device. Port closed";
            closeReason = ".GetReport: Port closed because of DisconnectedError";
            break;
        case QV_Err_Reconnected:
            LogError(FLogID,
                     FName + ".GetReport: Reconnected" + " -> clear WLTData received, reset data/timestamp checks");
            FDecode.FWLTSyncErrorSeen = false;
            FDecode.ResetDataTimestampChecks();
            break;
        default:
            break;
    }
    if (closeReason) {
        LogError(FLogID, FName + closeReason);
        // Closed at once; the device's close, which may wait for its peer, ends the fetch.
        DetachDevice();
    }
}

TQV_Result TSourceItem::ProcessString(std::string& raw) {
    raw.clear();
    TQV_Result result = QV_No_Err;
    if (!FKeptBinaryReports.empty()) {
        raw = std::move(FKeptBinaryReports.front());
        FKeptBinaryReports.pop_front();
        LogLine(FLogID, FName + ".ProcessString: " + "deliver ProcessStringReceived=" + HexForLog(raw));
        return QV_No_Err;
    }
    if (!FKeptTextReport.empty()) {
        LogLine(FLogID, FName + ".ProcessString: " + "deliver ProcessStringReceived_ASCII=" + FKeptTextReport);
        raw.swap(FKeptTextReport);
        return QV_No_Err_ASCII;
    }
    if (!FActualDevice) return QV_No_Err;
    result = FActualDevice->GetReport(raw);
    if (result != QV_No_Err) {
        if (raw == FLastErrorText) {
            raw.clear();
            result = QV_No_Err;
        } else {
            FLastErrorText = raw;
        }
    } else {
        const bool cleared = FDevice && FDevice->TakeBufferCleared();
        const bool reset = FActualDevice->TakeStreamReset();
        // A read that found nothing and noted a wait gives the fetch no answer yet: the fetch waits
        // and produces again, as a blocking read waits within one fetch. Only an answer ends the
        // repeat of an error text.
        const bool waits = raw.empty() && !cleared && !reset && FDevice && FDevice->DeferredWaitNoted();
        if (!waits) FLastErrorText.clear();
        if (cleared || reset) {
            LogWrite(FLogID, FName + ".ProcessString Reset nach BufferCleared ###");
            FDecode.FSavedDataCounter = static_cast<int32_t>(FDecode.FDataCounter);
            FDecode.FDataCounter = 0;
            FDecode.FIgnoreDataPerSecondCounter = 0;
            result = QV_Err_ReceiveBufferCleared;
        }
    }
    if (result == QV_Err_ReceiveBufferOverflow) {
        raw = std::string("\x7F\x23", 2);
        LogLine(FLogID, "               7F23 BufferCleared erzeugt");
    } else if (result == QV_Err_ReceiveBufferCleared) {
        if (!raw.empty()) FKeptBinaryReports.push_back(raw);
        if (!raw.empty())
            LogLine(FLogID, FName + "ProcessString: BufferCleared - Empfangsstring aufbewahren: " + HexForLog(raw));
        raw = std::string("\x70\x22", 2);
        LogLine(FLogID, "               7022 BufferCleared erzeugt");
    }
    // Only reports of binary readers go to the archive, never text lines.
    const TReportDecoder decoder = FDevice ? DeviceKind(FDevice->FDeviceType).decoder : TReportDecoder::None;
    const bool textKind = decoder == TReportDecoder::Text || decoder == TReportDecoder::Feed;
    if (!raw.empty() && result == QV_No_Err && !textKind) StoreArchiveData(raw);
    return result;
}

TQV_Result TSourceItem::GetToolsData(std::string& text) {
    // A recovery's reopen first: its card's port reads closed meanwhile.
    std::string lost;
    AwaitRecovery(lost);
    if (!FDevice || !FDevice->IsConnected()) {
        text = "No connection";
        return QV_DeviceNotConnected;
    }
    text = StrToHex(FDevice->GetToolsData());
    return QV_No_Err;
}
