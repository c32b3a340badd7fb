/*
 * Stores length-prefixed items: each minute's items go into one block file in the current folder,
 * and finished minutes are merged into one block file per hour in the archive folder.
 * TStoreDataLoader reads those block files record by record for the store, for lookups and for
 * archive requests. TStoreDataClass checks the root's lock file on construction and can reload the
 * saved state. SetActive or TakeLockFile takes the lock file, AddItems appends items and rolls
 * minutes over, and Close saves the state and removes the lock file. FLock guards the minute data
 * and is always taken before FFolderLock, which guards the lock file.
 */
#include "network/StoreData.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>

#include "core/LogUnit.h"
#include "core/QV_Exceptions.h"
#include "core/QV_Utils.h"
#include "platform/DateTime.h"
#include "platform/Files.h"

namespace {

// One minute in the whole milliseconds that Ms returns, so minute ends are compared as integers.
constexpr int64_t kMinuteMs = 60000;
// A lock file holds a program path; anything larger is no lock file of ours.
constexpr size_t kMaxLockFile = 64 * 1024;
// Minute records kept in memory while an hour file is built; past this they are read again.
constexpr size_t kMaxBuildCache = 64u << 20;
// ArchiveFileTime accepts only a folder, then exactly this many time characters, then ".dat".
constexpr size_t kArchiveNameLength = 15;  // "YYYYMMDD_HHmmss"

// A date-time in whole milliseconds: minute ends are compared exactly, not in doubles.
int64_t Ms(double dt) { return std::llround(dt * 86400000.0); }

// Gives the start of the minute used for minute file names, for rollovers and for the
// once-a-minute lock retry.
double MinuteStart(double t) { return TruncToMinute(0, t); }

// The decoder the last decoder item among items names (None without one).
TArchiveDecoder LastNamedDecoder(const std::string& items) {
    // Items are walked as a length byte followed by that many bytes; an item that runs past the
    // end is not parsed, and the step past it ends the loop.
    TArchiveDecoder last = TArchiveDecoder::None;
    for (size_t p = 0; p < items.size();) {
        const size_t len = static_cast<uint8_t>(items[p]);
        TArchiveDecoder named = TArchiveDecoder::None;
        // For "\x02ab\x01c", "ab" is tried at p=0 and "c" at p=3, and the loop ends at p=5; the
        // last one that parses to a decoder other than None wins.
        if (p + 1 + len <= items.size() && ParseArchiveDecoderReport(items.substr(p + 1, len), named) &&
            named != TArchiveDecoder::None)
            last = named;
        p += 1 + len;
    }
    return last;
}

std::string WithSlash(const std::string& path) {
    // Adds '/' unless the path already ends in '/' or '\\'; an empty path becomes "/".
    return path.empty() || (path.back() != '/' && path.back() != '\\') ? path + "/" : path;
}

}  // namespace

// ---- items, state and names ---------------------------------------------------------------------

bool SplitStoreItems(const std::string& data, std::string& items, int32_t& count, size_t& offset) {
    // Appends to items and adds to count rather than replacing them, so callers start them empty
    // and zero; offset is the number of bytes taken as whole items.
    size_t p = 0;
    int32_t n = 0;
    bool whole = true;
    while (p < data.size()) {
        const size_t len = static_cast<uint8_t>(data[p]);
        // For "\x02ab\x05c" the first item ends at 3, then the length byte 5 asks for 6 bytes
        // where 2 remain, so whole is false and offset is 3.
        if (data.size() - p < len + 1) {
            whole = false;
            break;
        }
        p += len + 1;
        ++n;
    }
    items.append(data, 0, p);
    count += n;
    offset = p;
    return whole;
}

// The name must be exactly folder + time + ".dat" with this folder as its prefix; a time that does
// not convert gives false, not an exception.
bool ArchiveFileTime(const std::string& path, const std::string& folder, double& time) {
    if (path.size() != folder.size() + kArchiveNameLength + 4 || path.compare(0, folder.size(), folder) != 0 ||
        path.compare(path.size() - 4, 4, ".dat") != 0)
        return false;
    try {
        time = ArchiveTimeStrToDateTime(path.substr(folder.size(), kArchiveNameLength));
    } catch (const EConvertError&) {
        return false;
    }
    return true;
}

bool ReadStoreState(TAppSettings& settings, const std::string& currentPath, const std::string& archivePath,
                    TStoreState& state, std::string& why, std::vector<std::string>& refused) {
    // All outputs are reset first, so a refused file leaves an empty state rather than a half-read
    // one.
    state = TStoreState();
    refused.clear();
    why.clear();
    // A name's time part must be a minute start (seconds 00) or an hour start (minutes and seconds 00).
    auto endsWith = [](const std::string& path, const char* zeros) {
        const size_t n = std::char_traits<char>::length(zeros);
        return path.size() >= 4 + n && path.compare(path.size() - 4 - n, n, zeros) == 0;
    };
    double t = 0;
    try {
        const std::string start = settings.ReadString("CurrentStartTime", "");
        if (!start.empty()) {
            try {
                // A start time that does not convert leaves ResumeTime at 0, which means no minute
                // to resume.
                state.ResumeTime = ArchiveTimeStrToDateTime(start);
            } catch (const EConvertError&) {
                state.ResumeTime = 0;
            }
        }
        state.DataListCount = settings.ReadInteger("DataListCount", 0);
        const std::string hour = settings.ReadString("ArchivFileName", "");
        if (!hour.empty()) {
            // The hour file must lie in the archive folder and start on the hour; any other name
            // is only reported back.
            if (ArchiveFileTime(hour, archivePath, t) && endsWith(hour, "0000"))
                state.ArchiveFileName = hour;
            else
                refused.push_back(hour);
        }
        const int32_t lines = settings.Count();
        const int32_t count = settings.ReadInteger("ArchivListCount", 0);
        // A negative count, or one larger than the settings' Count, makes the whole state refused
        // instead of reading that many entries.
        if (count < 0 || count > lines) {
            why = "ArchivListCount=" + std::to_string(count) + " does not fit the file";
            return false;
        }
        for (int32_t i = 1; i <= count; ++i) {
            const std::string file = settings.ReadString("CurrentFile" + std::to_string(i), "");
            // Minute files must lie in the current folder and start on a whole minute; refused
            // entries are dropped from the list and reported back.
            if (ArchiveFileTime(file, currentPath, t) && endsWith(file, "00"))
                state.Files.push_back(file);
            else
                refused.push_back(file);
        }
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

// ---- loader -----------------------------------------------------------------------------------

void TStoreDataLoader::SetOnMessage(TMessageHandler handler) {
    platform::MutexLock g(FHandlerLock);
    FOnMessage = std::move(handler);
}

// The handler is copied under FHandlerLock and called without it; with no handler the text goes to
// the log.
void TStoreDataLoader::Message(const std::string& text) {
    TMessageHandler handler;
    {
        platform::MutexLock g(FHandlerLock);
        handler = FOnMessage;
    }
    if (handler)
        handler(text);
    else
        LogError(FLogID, "### StoreDataLoader " + text);
}

// Returns false only when the file cannot be opened or sized, or when a read fails; a record cut
// short is reported and ends the walk with true, after the handler has seen all earlier whole
// records.
bool TStoreDataLoader::ForEachRecord(const std::string& file, const TStoreRecordHandler& each) {
    int err = 0;
    platform::File f = platform::File::Open(file, platform::kFileRead | platform::kFileRegularOnly, err);
    const int64_t size = f.IsOpen() ? f.Size(err) : -1;
    // A file that is missing or not a regular file has no size and is reported here.
    if (size < 0) {
        Message("Error on reading file: " + file + "\r\n" + platform::ErrorText(err));
        return false;
    }
    // Files are replaced by a rename, never rewritten in place: the open one keeps its size.
    int64_t offset = 0;
    TStoreDataRecord record;
    char header[kArchiveBlockHeader];
    auto pastEnd = [&] {
        Message("Error on reading file: " + file + "\r\n" + "record at offset " + std::to_string(offset) +
                " runs past the end of the file");
    };
    while (offset < size) {
        ssize_t got = f.Read(header, sizeof header, err);
        // A read error leaves the loop with offset short of size, which the check after the loop
        // turns into false.
        if (got < 0) break;
        if (static_cast<size_t>(got) < sizeof header) {
            pastEnd();
            return true;
        }
        int32_t n = 0;
        ParseArchiveBlockHeader(header, record.StartTime, record.EndTime, n);
        // The stated length is checked against the bytes left before anything is allocated: with
        // size = header + 10 and n = 20, 20 > 10 and nothing is resized.
        if (n < 0 || n > size - offset - static_cast<int64_t>(sizeof header)) {
            pastEnd();
            return true;
        }
        record.Data.resize(static_cast<size_t>(n));
        // An empty record needs no read and keeps an empty Data.
        got = n == 0 ? 0 : f.Read(record.Data.data(), record.Data.size(), err);
        if (got < 0) break;
        if (got < n) {
            pastEnd();
            return true;
        }
        offset += static_cast<int64_t>(sizeof header) + n;
        // The handler may take the record's data; Data is resized again for the next record, and a
        // false return ends the walk with true.
        if (!each(record)) return true;
    }
    // Reached only after a read error: the bytes left unread are reported as a failure.
    if (offset < size) {
        Message("Error on reading file: " + file + "\r\n" + platform::ErrorText(err));
        return false;
    }
    return true;
}

// Counts the whole records before any cut-short one, the same records ForEachRecord hands out.
bool TStoreDataLoader::CountRecords(const std::string& file, int32_t& n) {
    n = 0;
    return ForEachRecord(file, [&n](TStoreDataRecord&) {
        ++n;
        return true;
    });
}

// high is the last index kept: with high=2 the walk stops after the third record, since 3 > 2; a
// negative high reads nothing and succeeds.
bool TStoreDataLoader::ReadRecords(const std::string& file, std::vector<TStoreDataRecord>& records, int32_t high) {
    records.clear();
    if (high < 0) return true;
    return ForEachRecord(file, [&](TStoreDataRecord& r) {
        records.push_back(std::move(r));
        return static_cast<int32_t>(records.size()) <= high;
    });
}

bool TStoreDataLoader::ReadFile(const std::string& file, std::string& bytes) {
    int err = 0;
    // The whole file goes into bytes; on failure the error is reported through Message and false
    // is returned.
    if (platform::ReadWholeFile(file, bytes, err)) return true;
    Message("Error on reading file: " + file + "\r\n" + platform::ErrorText(err));
    return false;
}

// ---- the store ----------------------------------------------------------------------------------

TStoreDataClass::TStoreDataClass(int32_t aLogIndex, const std::string& aRootPath, bool loadState)
    : FLogID(aLogIndex),
      FLoader(aLogIndex),
      FRootPath(WithSlash(aRootPath)),
      FArchivePath(FRootPath + kArchiveFolderName + "/"),
      FCurrentPath(FRootPath + kCurrentFolderName + "/"),
      FFoundCurrentFolder(platform::DirectoryExists(FCurrentPath)) {
    // The paths are derived from the root with a trailing slash; FFoundCurrentFolder is taken
    // before any folder is created, so LoadSettings reads a state only from a current folder that
    // existed already.
    LogLine(FLogID, "### Store.RootPath=" + FRootPath);
    const std::string text = CheckExclusive();
    // A root held by another program, or by another running instance of this one, ends
    // construction; a stale lock file of this program has been deleted by CheckExclusive.
    if (!text.empty()) throw EQVException(text);
    if (loadState) Load();
}

// Close returns at once when it has run already, so an explicit Close before destruction is
// harmless.
TStoreDataClass::~TStoreDataClass() { Close(); }

void TStoreDataClass::Load() {
    platform::MutexLock g(FLock);
    try {
        // A state that fails to load is logged and the store starts empty rather than failing
        // construction.
        LoadSettings();
    } catch (const std::exception& e) {
        LogException(FLogID, "### Store.LoadSettings failed", e);
    }
}

void TStoreDataClass::Close() {
    platform::MutexLock g(FLock);
    // FClosed makes Close run once and makes SetActive do nothing afterwards.
    if (FClosed) return;
    FClosed = true;
    bool locked = false;
    {
        // From here on nothing takes the lock file: whether it is held stays as read here.
        platform::MutexLock f(FFolderLock);
        FFolderClosed = true;
        locked = FLocked;
    }
    // Not under the folder's lock: a switch on meanwhile would wait for the hour builds.
    try {
        // Only a store that holds the lock file writes its minute, hour and state files on
        // closing; SaveSettings runs under FLock alone.
        if (locked) SaveSettings();
    } catch (const std::exception& e) {
        LogException(FLogID, "### Store.SaveSettings failed", e);
    }
    {
        platform::MutexLock f(FFolderLock);
        UnLockExclusive();
    }
    // FActive is cleared last, so AddItems calls waiting on FLock find the store inactive.
    FActive = false;
}

void TStoreDataClass::StoreMessage(const std::string& text) { LogError(FLogID, "### Store" + text); }

std::string TStoreDataClass::HourFileName(double t) const {
    // Every time within an hour maps to the same archive file, because the time is truncated to
    // the hour first.
    return FArchivePath + DateTimeToArchiveTimeStr(TruncToHour(0, t)) + ".dat";
}

std::string TStoreDataClass::MinuteFileName(double t) const {
    // The time is used as given; callers pass minute starts, and FindRecord truncates first.
    return FCurrentPath + DateTimeToArchiveTimeStr(t) + ".dat";
}

bool TStoreDataClass::HourFileExists(double t) const { return platform::IsRegularFile(HourFileName(t)); }

std::string TStoreDataClass::RecordTimesText(const TStoreDataRecord& record) {
    return platform::DateTimeToStr(record.StartTime) + "-" + platform::DateTimeToStr(record.EndTime);
}

bool TStoreDataClass::ReadHourRecords(double time, const TStoreRecordHandler& each) {
    // Reads the hour file from disk through the loader without taking FLock, so storing goes on
    // meanwhile.
    return FLoader.ForEachRecord(HourFileName(time), each);
}

bool TStoreDataClass::FindRecord(double t, TGetDataSeek seek, bool inHourFile, TStoreDataRecord& found) {
    // The hour file is searched when inHourFile is set, otherwise the minute file of t's minute.
    const std::string file = inHourFile ? HourFileName(t) : MinuteFileName(MinuteStart(t));
    bool hit = false;
    if (!platform::IsRegularFile(file)) return false;
    FLoader.ForEachRecord(file, [&](TStoreDataRecord& r) {
        switch (seek) {
            case gdsExactly:
                // gdsExactly stops at the first record whose time span contains t, gdsAfter at the
                // first starting at or after t, and gdsBefore at the first starting at or before
                // t.
                hit = r.StartTime <= t && t <= r.EndTime;
                break;
            case gdsAfter:
                hit = r.StartTime >= t;
                break;
            case gdsBefore:
                hit = r.StartTime <= t;
                break;
        }
        // found is changed only on a hit; a read error ends the search with the hits seen so far.
        if (hit) found = std::move(r);
        return !hit;
    });
    return hit;
}

bool TStoreDataClass::Active() {
    platform::MutexLock g(FLock);
    return FActive;
}

bool TStoreDataClass::Locked() {
    platform::MutexLock f(FFolderLock);
    return FLocked;
}

int32_t TStoreDataClass::PendingItems() {
    platform::MutexLock g(FLock);
    return FDataCount;
}

std::string TStoreDataClass::CurrentFileName() {
    platform::MutexLock g(FLock);
    return FCurrentFileName;
}

std::string TStoreDataClass::ArchiveFileName() {
    platform::MutexLock g(FLock);
    return FArchiveFileName;
}

// Returns a copy of the listed minute files taken under FLock.
std::vector<std::string> TStoreDataClass::ArchiveFiles() {
    platform::MutexLock g(FLock);
    return FArchiveFiles;
}

// ---- lock file ------------------------------------------------------------------------------------

std::string TStoreDataClass::CheckExclusive() {
    // Returns an empty text when the root is free or held only by a stale lock file of this
    // program, otherwise the refusal text.
    const std::string lock = LockFileName();
    if (!platform::EntryExists(lock)) return std::string();
    std::string content;
    int err = 0;
    // A lock file that cannot be read yields its error text as content, which never matches the
    // program path, so the root counts as used.
    if (!platform::ReadWholeFile(lock, content, err, kMaxLockFile)) content = platform::ErrorText(err);
    // A lock file of this same program is an old one unless another data server of this program
    // still holds it: the holder keeps an advisory lock on it for as long as it stores.
    bool held = false;
    if (content == GetExeName()) {
        platform::File probe = platform::File::Open(lock, platform::kFileRead | platform::kFileLock, err);
        // The open fails with EWOULDBLOCK or EAGAIN only while another process keeps its advisory
        // lock; if the probe opens, the file is stale and is deleted below.
        held = !probe.IsOpen() && (err == EWOULDBLOCK || err == EAGAIN);
    }
    if (content != GetExeName() || held) {
        const std::string text = "Storage Root Directory " + FRootPath + " is already used by " + content;
        StoreMessage("." + text);
        return text;
    }
    StoreMessage(".CheckExclusive: Delete own old exclusive file " + content);
    if (!platform::RemoveFile(lock, err)) StoreMessage(".CheckExclusive: " + lock + ": " + platform::ErrorText(err));
    return std::string();
}

bool TStoreDataClass::LockExclusive() {
    const std::string lock = LockFileName();
    // A first attempt that finds a stale lock file of this program gets it removed by
    // CheckExclusive, and the second attempt creates the file afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int err = 0;
        // Created exclusively: two data servers never share an archive folder.
        // Kept open with an advisory lock while this store holds it.
        platform::File f = platform::File::Open(
            lock, platform::kFileWrite | platform::kFileExclusive | platform::kFileLock, err, 0644);
        if (f.IsOpen()) {
            const std::string exe = GetExeName();
            if (!f.WriteAll(exe.data(), exe.size(), err)) {
                StoreMessage(".LockExclusive: " + lock + ": " + platform::ErrorText(err));
                f.Close();
                // A file whose path could not be written is removed again, so a later attempt does
                // not read it as someone else's.
                platform::RemoveFile(lock, err);
                return false;
            }
            // Keeping the file open keeps the advisory lock that CheckExclusive probes in other
            // instances.
            FLockFile = std::move(f);
            FLocked = true;
            // An empty refusal lets AddItems try the lock again within the same minute.
            FLockRefusal.clear();
            LogLine(FLogID, "### Store.LockExclusive File created: " + lock);
            return true;
        }
        // Any failure other than an existing file, such as a missing folder or denied access, is a
        // refusal with its error text.
        if (err != EEXIST) {
            FLockRefusal = lock + ": " + platform::ErrorText(err);
            StoreMessage(".LockExclusive: " + FLockRefusal);
            return false;
        }
        // An existing lock file is left alone when this store already holds it.
        if (FLocked) return true;  // ours, kept while storing was off
        const std::string text = CheckExclusive();
        if (!text.empty()) {
            FLockRefusal = text;
            return false;
        }
    }
    return false;
}

void TStoreDataClass::UnLockExclusive() {
    // Does nothing when the lock was never taken; a failed removal is ignored and the handle is
    // closed anyway.
    if (!FLocked) return;
    const std::string lock = LockFileName();
    int err = 0;
    platform::RemoveFile(lock, err);
    FLockFile.Close();
    LogLine(FLogID, "### Store.UnLockExclusive File deleted: " + lock);
    FLocked = false;
}

void TStoreDataClass::CreateFolders() {
    for (const std::string* path : {&FArchivePath, &FCurrentPath}) {
        // Existing folders are skipped; a folder that cannot be created is only reported, and the
        // lock attempt that follows reports its own failure.
        if (platform::DirectoryExists(*path)) continue;
        std::string message;
        if (platform::ForceDirectories(*path, message))
            LogLine(FLogID, std::string(path == &FArchivePath ? "### Store.Archivepath created: "
                                                               : "### Store.Currentpath created: ") +
                                *path);
        else
            StoreMessage(".CreateFolders: " + *path + ": " + message);
    }
}

// ---- storing -------------------------------------------------------------------------------------

void TStoreDataClass::SetActive(bool on) { SetActive(on, NowSec()); }

void TStoreDataClass::SetActive(bool on, double now, bool lockTaken) {
    platform::MutexLock g(FLock);
    // Repeated calls with the same value do nothing, and nothing switches on after Close.
    if (on == FActive || FClosed) return;
    FActive = on;
    if (!on) {
        // On the next switch on, or the next AddItems, the lock is checked again before anything
        // is stored.
        FRecheckLock = true;  // the lock file stays
        return;
    }
    platform::MutexLock f(FFolderLock);
    // lockTaken means TakeLockFile ran before; a recheck is needed only when that attempt failed.
    if (lockTaken) {
        FRecheckLock = !FLocked;
        return;
    }
    CreateFolders();
    // Refused: storing stays without effect, and every minute the lock is tried again.
    FRecheckLock = !LockExclusive();
    FLockAttemptMinute = MinuteStart(now);
}

void TStoreDataClass::TakeLockFile(double now) {
    platform::MutexLock f(FFolderLock);
    // Takes only FFolderLock, and does nothing once Close has marked the folder closed.
    if (FFolderClosed) return;
    CreateFolders();
    LockExclusive();
    FLockAttemptMinute = MinuteStart(now);
}

void TStoreDataClass::AddData(const std::string& item) {
    if (item.empty()) return;
    // A single item must be exactly its length byte plus that many bytes: "\x03abc" of 4 bytes is
    // stored, while "\x03ab" is refused.
    if (item.size() != 1 + static_cast<size_t>(static_cast<uint8_t>(item[0]))) {
        {
            platform::MutexLock g(FLock);
            // A mismatch is reported only while storing is on; otherwise it is dropped silently.
            if (!FActive) return;
        }
        StoreMessage(".AddData: item of " + std::to_string(item.size()) + " bytes does not match its length byte " +
                     std::to_string(static_cast<uint8_t>(item[0])) + ", not stored");
        return;
    }
    AddItems(item, 1, NowSec(), TArchiveDecoder::None);
}

void TStoreDataClass::AddItems(const std::string& items, int32_t count, double now, TArchiveDecoder decoder,
                               bool retryFailedWrite) {
    platform::MutexLock g(FLock);
    // items holds count items back to back, each a length byte and its bytes.
    if (!FActive || items.empty() || count <= 0) return;
    if (FRecheckLock) {
        const double minute = MinuteStart(now);
        platform::MutexLock f(FFolderLock);
        if (FLocked) {
            FRecheckLock = false;
        } else {
            // Within the minute of a refusal the items are dropped without a new try; a new minute
            // tries again.
            if (!FLockRefusal.empty() && minute == FLockAttemptMinute) return;  // refused this minute already
            FLockAttemptMinute = minute;
            CreateFolders();
            // A refusal throws EQVException with the refusal text, and the items of this call are
            // not stored.
            if (!LockExclusive()) throw EQVException(FLockRefusal);
            FRecheckLock = false;
        }
    }
    // The first item after a load settles the resumed minute: it is either continued or written
    // and replaced.
    if (FResumeTime != 0) {
        ResumeStep(now);
        FResumeTime = 0;
    }
    // The name is empty before the first minute, and after ResumeStep has written out a finished
    // resumed minute.
    if (FCurrentFileName.empty()) BeginMinute(now);
    // Only the first item is taken here; min keeps a length byte larger than the data from
    // reaching past its end. With "\x02ab\x01c", first is 3.
    const size_t first = std::min(items.size(), 1 + static_cast<size_t>(static_cast<uint8_t>(items[0])));
    AppendItems(std::string_view(items).substr(0, first), 1, decoder);
    // The item that finds its minute over is the last one of that minute's file.
    if (Ms(now) >= Ms(FCurrentStartTime) + kMinuteMs && (retryFailedWrite || !FWriteFailed)) {
        FWriteFailed = !SaveToFile(FDataList, FCurrentFileName, FCurrentCreated, now);
        // After a failed write, later rollovers wait for a call with retryFailedWrite, and items
        // keep accumulating under the old minute's name.
        if (!FWriteFailed) {  // a failed write keeps the items
            FDataList.clear();
            FDataCount = 0;
            FArchiveFiles.push_back(FCurrentFileName);
            BeginMinute(now);
        }
    }
    if (count > 1) AppendItems(std::string_view(items).substr(first), count - 1, decoder);
}

void TStoreDataClass::AppendItems(std::string_view items, int32_t count, TArchiveDecoder decoder) {
    // Each minute file starts without a decoder, so its first decoder item is always written into
    // it.
    if (FDataList.empty()) FMinuteDecoder = TArchiveDecoder::None;
    // A decoder item is inserted only when the decoder changes within the minute, and it counts as
    // one item.
    if (decoder != TArchiveDecoder::None && decoder != FMinuteDecoder) {
        FDataList += ArchiveDecoderItem(decoder);
        ++FDataCount;
        FMinuteDecoder = decoder;
    }
    FDataList += items;
    FDataCount += count;
}

void TStoreDataClass::ResumeStep(double now) {
    if (FCurrentFileName.empty()) return;
    // The stored minute's items are in memory under its file name and first start.
    FCurrentStartTime = FResumeTime;
    if (Ms(now) < Ms(FResumeTime) + kMinuteMs) return;  // still running: continued
    // If this write fails, the name stays, and the rollover check in AddItems tries the write
    // again with the next item.
    if (SaveToFile(FDataList, FCurrentFileName, FCurrentCreated, now)) {
        FDataList.clear();
        FDataCount = 0;
        FArchiveFiles.push_back(FCurrentFileName);
        FCurrentFileName.clear();  // the item begins a new minute
    }
}

void TStoreDataClass::BeginMinute(double now) {
    // A minute ends only when now >= its start + 1 minute, so after a clock set back the next
    // minute still begins later than the last one: no name repeats within a run.
    FCurrentStartTime = MinuteStart(now);
    FCurrentFileName = MinuteFileName(FCurrentStartTime);
    // The creation time becomes the start time in the minute file's block header.
    FCurrentCreated = now;
    // Starting a minute is also when finished hours are built from the listed minute files.
    PutAwayListedMinutes(FCurrentStartTime, now);
}

void TStoreDataClass::PutAwayListedMinutes(double minuteStart, double now) {
    const std::string running = HourFileName(minuteStart);
    // The archive name follows the running minute's hour, and its creation time is reset only when
    // the hour changes.
    if (FArchiveFileName != running) {
        FArchiveFileName = running;
        FArchiveCreated = now;
    }
    const int64_t startMs = Ms(minuteStart);
    // Minutes of the running hour wait for it, unless they do not lie before the running minute
    // (the clock went back): those are put away before their names can come again.
    const THourGroups hours = GroupByHour(FArchiveFiles, [&](double t) {
        // With the running minute at 13:05, listed minutes at 12:58 and 12:59 go into the 12
        // o'clock file and 13:02 waits; after a clock set back to 13:01, 13:02 is put away now.
        return HourFileName(t) != running || Ms(t) >= startMs;
    });
    for (const auto& [hour, files] : hours) {
        if (!SaveArchive(files, hour, true)) continue;  // a failed build keeps its minutes listed
        // Only the minutes of a successful build leave the list; their files have already been
        // deleted by SaveArchive.
        std::erase_if(FArchiveFiles, [&files = files](const std::string& f) {
            return std::find(files.begin(), files.end(), f) != files.end();
        });
    }
}

TStoreDataClass::THourGroups TStoreDataClass::GroupByHour(const std::vector<std::string>& files,
                                                         const std::function<bool(double)>& take) const {
    THourGroups hours;
    for (const std::string& file : files) {
        double t = 0;
        // Names that do not parse as files of the current folder are never grouped, and so stay
        // listed.
        if (!ArchiveFileTime(file, FCurrentPath, t) || !take(t)) continue;
        const std::string hour = HourFileName(t);
        auto it = std::find_if(hours.begin(), hours.end(), [&hour](const auto& h) { return h.first == hour; });
        // Hours and their files keep the order in which they first appear in the list.
        if (it == hours.end()) it = hours.insert(hours.end(), {hour, {}});
        it->second.push_back(file);
    }
    return hours;
}

bool TStoreDataClass::SaveToFile(const std::string& items, const std::string& file, double start, double end) {
    LogLine(FLogID, "### Store.SaveToFile: " + file);
    int err = 0;
    platform::ReplacementFile f;
    // The block header holds the length as int32, so a larger list is refused with EFBIG.
    if (items.size() > static_cast<size_t>(INT32_MAX)) {
        err = EFBIG;
    } else if (f.Open(file, err) &&
               f.Write(ArchiveBlockHeader(start, end, static_cast<int32_t>(items.size())), err) &&
               f.Write(items, err) && f.Commit(err)) {
        return true;
    }
    StoreMessage(" Error on saving current file: " + file + "\r\n" + platform::ErrorText(err));
    return false;
}

bool TStoreDataClass::SaveArchive(const std::vector<std::string>& files, const std::string& hourFile,
                                  bool deleteFiles) {
    LogLine(FLogID, "### Store.SaveArchive: " + hourFile);
    struct Minute {
        std::string file;
        // Records past the cache limit keep only their times; sizes holds every record's data
        // length, and used marks records already written.
        std::vector<TStoreDataRecord> records;  // data dropped past the cache limit (sizes kept)
        std::vector<size_t> sizes;
        std::vector<bool> used;
        bool cached = true;
    };
    auto load = [this](const std::string& file, std::vector<TStoreDataRecord>& records) {
        records.clear();
        return FLoader.ForEachRecord(file, [&records](TStoreDataRecord& r) {
            records.push_back(std::move(r));
            return true;
        });
    };
    std::vector<Minute> minutes;
    size_t cachedBytes = 0;
    for (const std::string& file : files) {
        // A file listed twice (a hand-made state file) is added once.
        if (std::any_of(minutes.begin(), minutes.end(), [&file](const Minute& m) { return m.file == file; })) continue;
        Minute m;
        m.file = file;
        // An unreadable minute is reported and left out of this build; it is also not deleted.
        if (!platform::IsRegularFile(file) || !load(file, m.records)) {
            StoreMessage(".SaveArchive: Can't read file: " + file);
            continue;
        }
        for (TStoreDataRecord& r : m.records) {
            m.sizes.push_back(r.Data.size());
            cachedBytes += r.Data.size();
        }
        m.used.assign(m.records.size(), false);
        // The total counts dropped data as well, so once it passes the limit this minute and every
        // later one keep only times and sizes: at 30 MiB each, the third minute is the first
        // uncached one.
        if (cachedBytes > kMaxBuildCache) {
            m.cached = false;
            for (TStoreDataRecord& r : m.records) std::string().swap(r.Data);
        }
        minutes.push_back(std::move(m));
    }
    std::vector<TStoreDataRecord> reloaded;
    const std::string none;
    // Each call for an uncached minute reads its whole file again; an index the file no longer has
    // yields empty data.
    auto dataOf = [&](Minute& m, size_t j) -> const std::string& {
        if (m.cached) return m.records[j].Data;
        load(m.file, reloaded);
        return j < reloaded.size() ? reloaded[j].Data : none;
    };

    platform::ReplacementFile out;
    int err = 0;
    bool ok = out.Open(hourFile, err);
    // ok stays false after the first failure, so no later write is attempted.
    auto write = [&](double start, double end, const std::string& data) {
        ok = ok && out.Write(ArchiveBlockHeader(start, end, static_cast<int32_t>(data.size())), err) &&
             out.Write(data, err);
        return ok;
    };
    if (ok && platform::EntryExists(hourFile)) {
        // An hour file this run did not build (a restart in a later hour, an hour repeated after
        // the clock went back) keeps its records; a listed copy of one of them that extends it
        // (the same minute written again after a resume) takes its place.
        const bool read = FLoader.ForEachRecord(hourFile, [&](TStoreDataRecord& old) {
            for (Minute& m : minutes)
                for (size_t j = 0; j < m.records.size(); ++j) {
                    // A listed record replaces an old one only with the same start time, at least
                    // the old one's length and not used already.
                    if (m.used[j] || m.records[j].StartTime != old.StartTime || m.sizes[j] < old.Data.size()) continue;
                    const std::string& data = dataOf(m, j);
                    // It must also begin with the old record's bytes; a minute written again after
                    // a resume holds the earlier items first.
                    if (data.compare(0, old.Data.size(), old.Data) != 0) continue;
                    m.used[j] = true;
                    return write(m.records[j].StartTime, m.records[j].EndTime, data);
                }
            return write(old.StartTime, old.EndTime, old.Data);
        });
        // An old hour file that cannot be read in full fails the build, so the replacement cannot
        // drop its unread records.
        if (!read && ok) {
            ok = false;
            err = EIO;
        }
    }
    // Listed records that replaced no old record follow the old ones, minute by minute in list
    // order.
    for (Minute& m : minutes)
        for (size_t j = 0; ok && j < m.records.size(); ++j)
            if (!m.used[j]) write(m.records[j].StartTime, m.records[j].EndTime, dataOf(m, j));
    // On failure nothing is committed, and the caller keeps the minutes listed.
    if (!ok || !out.Commit(err)) {
        out.Discard();
        StoreMessage(" Error on saving archive file: " + hourFile + "\r\n" + platform::ErrorText(err));
        return false;
    }
    if (deleteFiles) {
        for (const Minute& m : minutes) {
            // A minute file that cannot be removed stays on disk without an error.
            if (!platform::RemoveFile(m.file, err)) continue;
            LogLine(FLogID, "### SaveArchive: File deleted: " + m.file);
        }
    }
    return true;
}

// ---- state file -----------------------------------------------------------------------------------

void TStoreDataClass::SaveState(double running, int32_t dataCount, const std::vector<std::string>& files) {
    // Without the current folder no state file is written.
    if (!platform::DirectoryExists(FCurrentPath)) return;
    TAppSettings s;
    // A running time of 0 leaves out the start time, and ReadStoreState then resumes no minute.
    if (running != 0) s.WriteString("CurrentStartTime", DateTimeToArchiveTimeStr(running));
    s.WriteInteger("DataListCount", dataCount);
    if (!FArchiveFileName.empty()) s.WriteString("ArchivFileName", FArchiveFileName);
    s.WriteInteger("ArchivListCount", static_cast<int32_t>(files.size()));
    // Entries are numbered from 1 up to the count, as ReadStoreState reads them.
    for (size_t i = 0; i < files.size(); ++i) s.WriteString("CurrentFile" + std::to_string(i + 1), files[i]);
    if (!s.SaveAs(StateFileName())) StoreMessage(".SaveSettings: " + StateFileName() + ": " + s.LastError());
}

void TStoreDataClass::SaveSettings() {
    // The running minute is the started one, or a loaded one that no AddItems has settled yet.
    const double running = FCurrentStartTime != 0 ? FCurrentStartTime : FResumeTime;
    // The count is taken before the write below clears it: LoadSettings resumes a minute only with
    // a count of at least one and that minute last in the list.
    const int32_t dataCount = FDataCount;
    if (FDataCount > 0 && !FCurrentFileName.empty() &&
        SaveToFile(FDataList, FCurrentFileName, FCurrentCreated, NowSec())) {
        FDataList.clear();
        FDataCount = 0;
        FArchiveFiles.push_back(FCurrentFileName);
    }
    const std::vector<std::string> listed = FArchiveFiles;
    // Every listed minute goes into its hour file now; the minute files stay for the next run.
    const THourGroups hours = GroupByHour(listed, [](double) { return true; });
    // The hour files are built but the minute files are not deleted, so the next run can build
    // them again or resume the last one.
    for (const auto& [hour, files] : hours) SaveArchive(files, hour, false);
    SaveState(running, dataCount, listed);
}

void TStoreDataClass::LoadSettings() {
    // No state is read when the current folder did not exist at construction or is gone now.
    if (!FFoundCurrentFolder || !platform::DirectoryExists(FCurrentPath)) return;
    const std::string name = StateFileName();
    TAppSettings s;
    if (!s.LoadFromFile(name)) {
        StoreMessage(".LoadSettings: " + name + ": " + s.LastError());
        return;
    }
    // An empty state file leaves the store empty without a message.
    if (!s.HadLines()) return;
    TStoreState state;
    std::string why;
    std::vector<std::string> refused;
    const bool parsed = ReadStoreState(s, FCurrentPath, FArchivePath, state, why, refused);
    for (const std::string& path : refused)
        StoreMessage(".LoadSettings: not a file of this archive, left alone: " + path);
    if (!parsed) {
        StoreMessage(".LoadSettings: " + name + " does not parse, taken as absent: " + why);
        return;
    }
    FArchiveFiles = state.Files;
    const double now = NowSec();
    // At 12:05:30 the minute is 12:05:00, so a stored minute of 12:05 or 12:04 is resumed, while
    // 12:03 is not.
    const int64_t minute = Ms(MinuteStart(now)), stored = Ms(state.ResumeTime);
    // The stored minute is the current or the previous one: its items are taken back into memory.
    // Its file stays on disk until the minute is written again.
    if (state.ResumeTime != 0 && state.DataListCount >= 1 && stored >= minute - kMinuteMs && stored <= minute &&
        !FArchiveFiles.empty() && FArchiveFiles.back() == MinuteFileName(state.ResumeTime)) {
        const std::string file = FArchiveFiles.back();
        TStoreDataRecord first;
        bool got = false;
        // Only the first record is read: a minute file written by SaveToFile holds a single block.
        FLoader.ForEachRecord(file, [&](TStoreDataRecord& r) {
            first = std::move(r);
            got = true;
            return false;
        });
        std::string items;
        int32_t count = 0;
        size_t offset = 0;
        // Only whole items are taken back; a cut-short tail is reported and dropped.
        if (got && !SplitStoreItems(first.Data, items, count, offset))
            StoreMessage(".LoadSettings: item at offset " + std::to_string(offset) + " of " + file +
                         " runs past the end of its record");
        if (count > 0) {
            // The last decoder in the taken items is restored, so AppendItems does not insert the
            // same decoder item again.
            FMinuteDecoder = LastNamedDecoder(items);
            FDataList = std::move(items);
            FDataCount = count;
            // The block's original start time is kept for the minute's next write.
            FCurrentCreated = first.StartTime;
            FCurrentFileName = file;
            FResumeTime = state.ResumeTime;
            // The resumed minute leaves the list while its items are in memory; its file stays on
            // disk.
            FArchiveFiles.pop_back();
        }
    }
    const size_t listed = FArchiveFiles.size();
    // Finished hours are built from the running minute, the resumed one or now's.
    PutAwayListedMinutes(FResumeTime != 0 ? FResumeTime : MinuteStart(now), now);
    if (FArchiveFiles.size() != listed) {
        // Finished hours were built: the state says so at once, also when storing never starts in
        // this run. The resumed minute's file stays listed: it still holds those items.
        std::vector<std::string> files = FArchiveFiles;
        if (!FCurrentFileName.empty()) files.push_back(FCurrentFileName);
        SaveState(FResumeTime, FDataCount, files);
    }
}
