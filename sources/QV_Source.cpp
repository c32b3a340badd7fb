#include "sources/QV_Source.h"

#include <algorithm>
#include <cctype>

#include "core/LogUnit.h"
#include "core/QV_BaseDevice.h"
#include "core/QV_DeviceKinds.h"
#include "core/QV_Utils.h"
#include "network/QV_TcpReceiver.h"
#include "sources/QV_DeviceFactory.h"
#include "platform/Files.h"
#include "platform/Sleep.h"
#include "sources/MultiLocalDevices.h"
#include "sources/MultiSource.h"

TSourceItem::TSourceItem(int32_t id, TQV_Event* receiveEvent, bool eventFlag)
    : FID(id),
      FReceiveEvent(receiveEvent),
      FEventFlag(eventFlag),
      FLogID(CreateLogger()),
      FName("TSourceItem[" + std::to_string(id) + "]"),
      FOutputPath(GetExePath()) {
    FDecode.FLogID = FLogID;
    FDecode.FName = FName;
    LogSetExceptionLog(FLogID, true);
    LogSetExceptionLogDir(FLogID, FOutputPath);
}

TSourceItem::~TSourceItem() {
    StopSaveReportData();
    try {
        {
            platform::MutexLock g(FSourceLock);
            CloseConnection();
        }
        // The receiver's threads end before the ring they write into goes.
        if (FTcpReceiver) LogLine(FLogID, "TSourceItem.CloseTcpLog");
        FTcpReceiver.reset();
        ClearTcpLogRing();
    } catch (const std::exception& e) {
        LogException(FLogID, FName + ".Destroy", e);
    }
}

// ---- settings ----

void TSourceItem::SetDecimalSeparator(char c) {
    if (c != '.' && c != ',') return;
    LogLine(FLogID, FName + ".SetDecimalSeparator " + std::string(1, c));
    FDecode.FFormatSettings.DecimalSeparator = c;
    FDecode.FFormatSettings.ThousandSeparator = c == '.' ? ',' : '.';
    if (FDevice) FDevice->FFormatSettings = FDecode.FFormatSettings;
}

void TSourceItem::SetWLTMode(int32_t mode) {
    if (mode >= 0 && mode <= 2) FDecode.FWLTMode = mode;
}

void TSourceItem::SetReportLog(bool on) {
    if (on != FDecode.FReportLog) LogLine(FLogID, FName + ".SetReportLog=" + BoolToStr(on));
    FDecode.FReportLog = on;
    if (FActualDevice) FActualDevice->FReportLog = on;
}

void TSourceItem::SetLowLevelLog(bool on) {
    if (on != FLowLevelLog) LogLine(FLogID, FName + ".SetLowLevelLog=" + BoolToStr(on));
    FLowLevelLog = on;
    FTcpLogLowLevel.store(on);
    if (FDevice) FDevice->SetLowLevelLog(on);
}

void TSourceItem::SetCalibFactorFloatToInt(int32_t value) {
    if (value <= 0) {
        LogError(FLogID, FName + ".SetCalibFactorFloatToInt" + " invalid " + std::to_string(value));
        return;
    }
    if (value != FDecode.FCalibFactorFloatToInt)
        LogLine(FLogID, FName + ".SetCalibFactorFloatToInt" + " old=" + std::to_string(FDecode.FCalibFactorFloatToInt) +
                            ", new=" + std::to_string(value));
    FDecode.FCalibFactorFloatToInt = value;
    if (FDevice) FDevice->SetCalibFactorFloatToInt(value);
}

void TSourceItem::SetDebugDeleteNoError(bool on) {
    FDebugDeleteNoError = on;
    LogSetDeletePrevious(FLogID, on);
}

void TSourceItem::SetLogLimit(uint8_t limitType, uint32_t size) { LogSetLimit(FLogID, limitType, size); }

std::string TSourceItem::GetDebugFileName() const { return LogGetFileName(FLogID); }

// ---- connection strings ----

TQV_Result TSourceItem::SplitConnectionString(const std::string& input, uint8_t& userID, std::string& name,
                                              std::string& parameter) {
    std::string text = Trim(input);
    name.clear();
    parameter.clear();
    if (text.rfind("ZRA2:/", 0) == 0) text.erase(0, 6);
    FHostPrefix = text.rfind("HOST:/", 0) == 0;
    if (FHostPrefix) text.erase(0, 6);

    userID = 255;
    size_t p = UpperCase(text).find("USERID=");
    if (p != std::string::npos) {
        text.erase(p, 7);
        size_t e = p;
        while (e < text.size() && std::isdigit(static_cast<unsigned char>(text[e]))) ++e;
        if (e == p) {
            LogExceptionText(FLogID, FName + ".SplitConnectionString extract UserID failed", "EConvertError",
                             "no digits after USERID=");
        } else {
            const std::string digits = text.substr(p, e - p);
            text.erase(p, e - p);
            text = Trim(text);
            // The whole number is checked: 259 is no user 3.
            uint64_t value = 0;
            for (char d : digits) value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(d - '0'), 1000);
            if (value >= 1 && value <= 4)
                userID = static_cast<uint8_t>(value);
            else
                LogError(FLogID, FName + ".SplitConnectionString: invalid UserID " + digits);
        }
    }

    p = UpperCase(text).find(" LOOP_FOR_EVER");
    FLoopForEver = p != std::string::npos;
    if (FLoopForEver) {
        text.erase(p, 14);
        LogLine(FLogID, FName + ".SplitConnectionString: LOOP FOR EVER");
    }
    p = UpperCase(text).find(" WAIT_INTERVAL");
    FWaitInterval = p != std::string::npos;
    if (FWaitInterval) {
        text.erase(p, 14);
        LogLine(FLogID, FName + ".SplitConnectionString: WAIT INTERVALL");
    }

    const size_t colon = text.rfind(':');
    if (colon == 1 && platform::PathExists(text) && !platform::DirectoryExists(text)) {
        name = text;
        LogLine(FLogID, FName + ".SplitConnectionString: FileExists " + text);
        return QV_No_Err;
    }
    if (colon == 0) return QV_Err_BadFormat;
    if (colon == std::string::npos) {
        name = text;
        return QV_No_Err;
    }
    name = text.substr(0, colon);
    parameter = text.substr(colon + 1);
    return QV_No_Err;
}

// ---- connection ----

void TSourceItem::CloseBeforeOpen() {
    // Another open may install its device while this one waits for a running close without the
    // lock: that device is closed as well, and only then does this open make its own, so that the
    // peer never holds two subscriptions of this source.
    do {
        CloseConnection();
    } while (FDevice);
}

TQV_Result TSourceItem::OpenDevice(std::unique_ptr<TQV_BaseDevice> device, bool blockingIO, bool contextTool,
                                   uint8_t userID, bool setUserID) {
    // The opening's own waits for the card end when a close from another thread waits for this
    // source, and its log lines are as detailed as the source asks.
    device->SetInterrupter(&FInterrupt);
    device->SetLowLevelLog(FLowLevelLog);
    device->SetBlockingIO(blockingIO);
    if (contextTool) device->SetContextTool(true);
    if (setUserID) device->SetUserID(userID);
    if (!device->OpenPort(FErrorText)) {
        const TQV_Result r = device->GetLastErrorCode();
        if (FErrorText.empty()) FErrorText = device->GetLastErrorText();
        if (device->PeerClose() == TQV_PeerClose::Owed) {
            // The peer may hold what this open asked for (a close cut the open after its request
            // left, or the answer came too late): the device's close ends it, at the end of the
            // opening, without the lock and without the interrupter, as every close.
            device->SetInterrupter(nullptr);
            FDetached.push_back(std::move(device));
        }
        return r == QV_No_Err ? QV_DeviceNotConnected : r;
    }
    SetActualDevice(std::move(device), false);
    return QV_No_Err;
}

TQV_Result TSourceItem::OpenConnection(uint8_t userID, const std::string& name, const std::string& parameter,
                                       bool blockingIO, bool contextTool) {
    FErrorText.clear();
    FDecode.FDataCounter = 0;
    FDecode.FIgnoreDataPerSecondCounter = 0;
    FDecode.FWLTSyncErrorSeen = false;

    TOpenRequest request;
    request.logID = FLogID;
    request.sourceID = FID;
    request.sourceName = FName;
    request.event = FReceiveEvent;
    request.eventFlag = FEventFlag;
    request.name = name;
    request.parameter = parameter;
    request.hostPrefix = FHostPrefix;
    request.loopForEver = FLoopForEver;
    request.interrupter = &FInterrupt;

    TQV_Result result = QV_DeviceNotFound;
    bool taken = false;
    for (const TTransport& transport : Transports()) {
        if (!transport.recognises(request)) continue;
        TMadeDevice made;
        result = QV_No_Err;
        const TMakeResult make = transport.make(request, made, result, FErrorText);
        if (make == TMakeResult::NotMine) continue;
        // A malformed name stops the opening before it began.
        if (make == TMakeResult::Malformed) return result;
        taken = true;
        if (make == TMakeResult::Made) {
            FErrorText.clear();
            const bool check = made.checkTooManyUsers;
            result = OpenDevice(std::move(made.device), made.takesOpenFlags && blockingIO,
                                made.takesOpenFlags && contextTool, userID, made.takesUserID);
            if (result == QV_No_Err && check) {
                result = CheckTooManyUsers();
                if (result != QV_No_Err) {
                    LogError(FLogID, FName + ".OpenConnection failed " + ResultToStr(result));
                    // Closed without the lock at the end.
                    RetireDevice();
                }
            }
        }
        break;
    }
    if (!taken) {
        result = QV_DeviceNotFound;
        FErrorText = NoDeviceFoundText(request);
    }
    // Every opening that got as far as a device kind ends here, opened or not; the early
    // refusals of a malformed name returned above.
    FDecode.ResetPhaseData();
    FArchiveDecoder = TArchiveDecoder::None;
    LogLine(FLogID, FName + ".OpenConnection END");
    // The close of a device refused after its opening, or of one whose failed open owes its peer
    // a DISCONN, may wait for the peer: without the lock, as every close. Another open of this
    // source may run meanwhile and set its own text: this opening answers with its own.
    if (!FDetached.empty()) {
        const std::string errorText = FErrorText;
        FinishCloses();
        FErrorText = errorText;
    }
    return result;
}

TQV_Result TSourceItem::CheckTooManyUsers() {
    FKeptBinaryReports.clear();
    std::string errorText;
    const int tries = FDevice && FDevice->BlockingIO() ? 3 : 100;
    for (int i = 0; i < tries; ++i) {
        LogLine(FLogID, FName + ".CheckTooManyUsers: CallCounter=" + std::to_string(i));
        std::string raw;
        TQV_Result r = ProcessString(raw);
        if (r == QV_Err_ReceiveBufferCleared || r == QV_Err_ReceiveBufferOverflow) r = QV_No_Err;
        if (r != QV_No_Err) {
            if (raw.find("unexpected end character received") != std::string::npos) {
                LogError(FLogID, FName + ".CheckTooManyUsers: Formatfehler ignorieren");
                raw.clear();
            } else {
                errorText = raw;
                FErrorText = errorText;
                LogError(FLogID, FName + ".CheckTooManyUsers - Fehler aufgetreten: " + errorText);
                return r;
            }
        }
        if (!raw.empty()) {
            std::string lower = raw;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("too many users") != std::string::npos) {
                const uint8_t user = FDevice ? FDevice->FUserID.load() : 255;
                errorText = StrToHex(raw.substr(0, 2)) + ": " +
                            (user == 255 ? raw.substr(2) : "UserID " + std::to_string(user) + " already in use");
                LogLine(FLogID, FName + ".CheckTooManyUsers - Fehlermeldung eingetroffen: " + errorText);
                const std::string connected = FDevice ? FDevice->GetUserConnected() : std::string();
                if (!connected.empty()) {
                    errorText += " " + connected;
                    LogLine(FLogID, FName + ".CheckTooManyUsers - inkl. connected: " + errorText);
                }
                FErrorText = errorText;
                return QV_TooManyUser;
            }
            // Delivered first by the next fetch; a report that the clearing of the buffer kept
            // back follows it, so both reach the application in order.
            FKeptBinaryReports.push_front(raw);
            LogLine(FLogID, FName + ".CheckTooManyUsers - Empfangsstring aufbewahren: " + HexForLog(raw));
            return QV_No_Err;
        }
        LogLine(FLogID, FName + ".CheckTooManyUsers - nichts empfangen");
        // A close from another thread ends the wait for the card's first answer.
        const bool interrupted = FReceiveEvent ? FReceiveEvent->WaitFor(100, &FInterrupt) != 0 && FInterrupt.Raised()
                                               : platform::SleepMs(1, &FInterrupt);
        if (interrupted) break;
    }
    return QV_No_Err;
}

// ---- fetch waits without the source lock ----

void TSourceItem::TUnlockedWaits::Enter() {
    std::lock_guard<std::mutex> g(m_);
    ++count_;
}

void TSourceItem::TUnlockedWaits::Leave() {
    {
        std::lock_guard<std::mutex> g(m_);
        --count_;
    }
    ended_.notify_all();
}

TQV_CardWait TSourceItem::WaitForCardUnlocked(TQV_DeferredWait& wait, uint64_t deadlineTick) {
    // A close or a reopen is about to take the source: no wait.
    if (FInterrupt.Raised()) return TQV_CardWait::Interrupted;
    FUnlockedWaits.Enter();
    FSourceLock.unlock();
    TQV_CardWait waited = TQV_CardWait::Interrupted;
    try {
        waited = WaitForCard(wait, deadlineTick, &FInterrupt);
    } catch (...) {
        wait = TQV_DeferredWait();
        FUnlockedWaits.Leave();
        FSourceLock.lock();
        throw;
    }
    // The wait's descriptor of a line goes with it: a close or a reopen may take the line once
    // the wait is over, also while this caller waits for the source lock.
    wait = TQV_DeferredWait();
    FUnlockedWaits.Leave();
    FSourceLock.lock();
    return waited;
}

void TSourceItem::RecoverUnlocked() {
    // A close or a reopen is about to take the source: no recovery. Claimed under the lock: from
    // here on the other threads' commands wait for its end (AwaitRecovery) rather than find the
    // port closed while the link is made again.
    if (!FDevice || FInterrupt.Raised() || !FDevice->ClaimRecovery()) return;
    RunUnlocked<int>(FUnlockedWaits, FDevice, [](TQV_BaseDevice& device) {
        device.RecoverDeferred();
        return 0;
    });
}

bool TSourceItem::AwaitRecovery(std::string& lostText) {
    for (;;) {
        if (!FDevice || !FDevice->RecoveryClosesPort() || !FDevice->RecoveryRunning()) return false;
        const uint64_t generation = FDeviceGeneration;
        const std::function<void()> hook = FRecoveryWaitHook;
        bool lost = false;
        const bool ended = RunUnlocked<bool>(FUnlockedWaits, FDevice, [&](TQV_BaseDevice& device) {
            if (hook) hook();
            if (!device.WaitRecoveryEnded(&FInterrupt)) return false;
            lost = device.LinkLost(lostText);
            return true;
        });
        if (ended) {
            // The failure of the recovery waited for, on the device the source still holds, or on
            // the one a fetch closed the connection for since (and nothing after it).
            return lost && (FDeviceGeneration == generation ||
                            (FDeviceGeneration == generation + 1 && FLostLinkGeneration == FDeviceGeneration));
        }
        // Cut short by a close or an open that replaced the device: the caller answers as that
        // left the source.
        if (FDeviceGeneration != generation) return false;
        // Cut short by something that replaced nothing (yet): the recovery goes on. Whoever raised
        // the interrupter takes the lock first, then the wait goes on.
        FSourceLock.unlock();
        FInterrupt.WaitLowered(kYieldToCloseMs);
        FSourceLock.lock();
    }
}

void TSourceItem::TUnlockedWaits::End(platform::Interrupter& interrupter) {
    std::unique_lock<std::mutex> g(m_);
    if (count_ == 0) return;
    // A wait ends within moments of the raise: it never holds the source lock, nor waits for it.
    platform::InterruptScope raised(interrupter);
    ended_.wait(g, [this] { return count_ == 0; });
}

void TSourceItem::TUnlockedWaits::WaitEnded() {
    std::unique_lock<std::mutex> g(m_);
    ended_.wait(g, [this] { return count_ == 0; });
}

bool TSourceItem::TUnlockedWaits::Idle() {
    std::lock_guard<std::mutex> g(m_);
    return count_ == 0;
}

std::shared_ptr<TQV_BaseDevice> TSourceItem::TakeOutDevice() {
    // A fetch may wait for the device (its event, its line, the archive's writer) and a request
    // for its peer, without the source lock; a recovery it runs has a token of its own.
    if (FDevice) FDevice->CutRecovery();
    EndUnlockedWaits();
    ++FDeviceGeneration;
    FActualDevice.reset();
    FDecode.FActualDevice = nullptr;
    if (!FDevice) return nullptr;
    // This source never keeps two devices: the one taken out goes, and no list of kept devices
    // may still point at it.
    DropKeptDevice(FDevice.get());
    return std::move(FDevice);
}

void TSourceItem::SetActualDevice(std::unique_ptr<TQV_BaseDevice> device, bool freeOld) {
    if (!device && !FDevice) return;
    LogLine(FLogID, FName + ".SetActualDevice " + (device ? device->ToString() : std::string("nil")));
    if (FDevice && freeOld) LogLine(FLogID, FName + ".SetActualDevice free old device=" + FDevice->ToString());
    TakeOutDevice().reset();
    if (!device) return;
    FDevice = std::move(device);
    FDevice->SetInterrupter(&FInterrupt);
    FDevice->SetLowLevelLog(FLowLevelLog);
    FActualDevice = std::make_unique<TQV_ReportDevice>(FDevice.get(), this);
    FActualDevice->FReportLog = FDecode.FReportLog;
    FDecode.FActualDevice = FActualDevice.get();
    FDevice->FFormatSettings = FDecode.FFormatSettings;
    FDevice->SetCalibFactorFloatToInt(FDecode.FCalibFactorFloatToInt);
}

void TSourceItem::CloseConnection() {
    DetachDevice();
    FinishCloses();
}

void TSourceItem::RetireDevice() {
    LogLine(FLogID, FName + ".SetActualDevice nil");
    LogLine(FLogID, FName + ".SetActualDevice free old device=" + FDevice->ToString());
    std::shared_ptr<TQV_BaseDevice> device = TakeOutDevice();
    // Its close belongs to whoever closes: nothing of the source cuts it short any more (an
    // open that comes meanwhile waits for it instead), only its own time-outs bound it.
    device->SetInterrupter(nullptr);
    FDetached.push_back(std::move(device));
}

void TSourceItem::DetachDevice() {
    if (FDevice) {
        LogLine(FLogID, FName + ".CloseConnection");
        RetireDevice();
    } else {
        // No device, but a fetch that took its own device out may still wait without the lock
        // (for the archive's writer): a close ends every wait of a fetch.
        EndUnlockedWaits();
    }
    // Reports held back belong to the connection that just ended; a reopened source must not
    // deliver them as its own.
    FKeptBinaryReports.clear();
    FKeptTextReport.clear();
    FLastErrorText.clear();
}

std::vector<std::shared_ptr<TQV_BaseDevice>> TSourceItem::TakeDetached() {
    std::vector<std::shared_ptr<TQV_BaseDevice>> devices;
    devices.swap(FDetached);
    for (size_t i = 0; i < devices.size(); ++i) FCloses.Enter();
    return devices;
}

void TSourceItem::TakeDetachedInto(std::vector<std::shared_ptr<TQV_BaseDevice>>& devices) {
    if (FDetached.empty()) return;
    devices.reserve(devices.size() + FDetached.size());
    for (std::shared_ptr<TQV_BaseDevice>& device : TakeDetached()) devices.push_back(std::move(device));
}

void TSourceItem::RunCloses(std::vector<std::shared_ptr<TQV_BaseDevice>> devices,
                            const std::function<void()>* closed) noexcept {
    for (std::shared_ptr<TQV_BaseDevice>& device : devices) {
        try {
            device->ClosePort();
        } catch (const std::exception& e) {
            try {
                LogException(FLogID, FName + ".CloseConnection" + " FActualDevice.Device.ClosePort failed", e);
            } catch (...) {
            }
        } catch (...) {
        }
        // The last owner: the device's threads are joined here, still without the lock. Left in
        // every case, so that an open waiting for the close never waits for ever.
        device.reset();
        FCloses.Leave();
        if (closed && *closed) {
            try {
                (*closed)();
            } catch (...) {
            }
        }
    }
}

void TSourceItem::FinishCloses() {
    for (;;) {
        std::vector<std::shared_ptr<TQV_BaseDevice>> devices = TakeDetached();
        if (devices.empty() && FCloses.Idle()) return;
        const std::function<void()> closed = FCloseEndedHook;
        FSourceLock.unlock();
        try {
            RunCloses(std::move(devices), &closed);
            // A close that another thread runs (a fetch that met a fatal result, another close).
            FCloses.WaitEnded();
        } catch (...) {
            FSourceLock.lock();
            throw;
        }
        FSourceLock.lock();
    }
}

// ---- queries ----

TQV_DeviceStartState TSourceItem::GetDeviceStartState() const {
    return FDevice ? FDevice->FDeviceStartState.load() : ds_unknown;
}
int32_t TSourceItem::GetBufferAmount() const { return FDevice ? FDevice->GetBufferAmount() : 0; }
int32_t TSourceItem::GetTransmitBufferAmount() const { return FDevice ? FDevice->FCFBufferAmount.load() : 0; }
// The user the card assigned to this connection (its version answer), not the one asked for.
int32_t TSourceItem::GetUserID() const { return FDevice ? FDevice->FCFUserID.load() : 255; }
int32_t TSourceItem::GetDeviceType() const { return FDevice ? static_cast<int32_t>(FDevice->FDeviceType) : 255; }
bool TSourceItem::IsFileDevice() const { return FDevice && DeviceKind(FDevice->FDeviceType).replays; }
bool TSourceItem::IsSerialDevice() const { return FDevice && DeviceKind(FDevice->FDeviceType).serial; }
int32_t TSourceItem::GetSerialNumber() {
    if (!FDevice) return -1;
    // A network card that has not told its serial number yet is asked for it (a flash read,
    // which waits for the card in the device's request turn): the query lets go of the lock.
    if (DeviceKind(FDevice->FDeviceType).writesWaitForPeer)
        return RunUnlocked<int32_t>(FUnlockedWaits, FDevice, [](TQV_BaseDevice& device) { return device.GetSerialNumberValue(); });
    return FDevice->GetSerialNumberValue();
}
int32_t TSourceItem::GetHardFeature() const { return FActualDevice ? FActualDevice->FHardFeature : 0; }
int32_t TSourceItem::GetFirmwareVersion() const { return FActualDevice ? FActualDevice->FFirmwareVersion : -1; }
int32_t TSourceItem::GetPendingCmdsCount() const { return FActualDevice ? FActualDevice->GetPendingCmdsCount() : 0; }
