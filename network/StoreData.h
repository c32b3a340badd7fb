// The on-disk archive of the binary reports a data server passes on while archiving is on.
//
// Under the root R (archive base + port + "/"): the reports of one minute are collected in memory
// and written as one record into a minute file R/MeasuringData_Current/<minute>.dat when the
// minute is over; the minute files of an hour are joined into the hour file
// R/MeasuringData_Archive/<hour>.dat when a minute of another hour begins. A lock file in R keeps
// a second program out of the folder, and the state file StoreData.ini in the current folder lets
// a restarted library continue the minute and hour it was writing.
//
// A record: start and end (date-time doubles), a length L (signed 32-bit), L bytes of items, all
// little-endian, packed; on disk exactly as an archive block travels to a subscriber. An item: a
// length byte n and n bytes of a report's frame. Times are local date-times with whole seconds,
// read through the clock seam.
//
// Minute and hour files are written under a temporary name and renamed, so a reader (a GETDATA
// on a server thread) never sees a half-written file under a real name.
//
// This class does the file work itself, on the thread that calls it, with the time each item
// arrived given by the caller. A data server does not call it on its fetching thread: it uses
// the archive writer (network/QV_ArchiveWriter.h), whose own thread runs it in queue order. The
// hold on the folder (the folders and the lock file) is taken on the thread that switches storing
// on, at once (TakeLockFile): it has a lock of its own, so it never waits behind the writer's
// file work, an hour build of a resume among it.
//
// Each minute record begins with an item naming the decoder of the reports that follow (see
// core/QV_ArchiveDecoder.h), when the items carry one; a change of decoder within a minute adds
// another.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/QV_ArchiveDecoder.h"
#include "core/QV_LockOrder.h"
#include "network/App_Settings.h"
#include "network/QV_ArchiveStore.h"
#include "network/QV_TcpProtocol.h"
#include "platform/CriticalSection.h"
#include "platform/Files.h"

inline constexpr char kArchiveFolderName[] = "MeasuringData_Archive";
inline constexpr char kCurrentFolderName[] = "MeasuringData_Current";
inline constexpr char kArchiveLockFileName[] = "Measuring Data Write Access is exclusive";
inline constexpr char kArchiveStateFileName[] = "StoreData.ini";

// Modes of the record search by time.
enum TGetDataSeek : uint8_t {
    gdsExactly,  // a record whose start <= t <= end
    gdsAfter,    // the first record starting at or after t
    gdsBefore,   // the first record starting at or before t
};

// The items at the front of data (each a length byte n and n bytes), appended to items as bytes
// with their count added to count. Stops at an item running past the end of data: false, with
// offset set to where it begins.
bool SplitStoreItems(const std::string& data, std::string& items, int32_t& count, size_t& offset);

// What a state file holds, as far as it is taken.
struct TStoreState {
    double ResumeTime = 0;           // the stored minute start; 0 = none or not a time
    int32_t DataListCount = 0;       // items of that minute when the state was written
    std::string ArchiveFileName;     // the running hour file, empty when none (or refused)
    std::vector<std::string> Files;  // the listed minute files, in order (refused ones left out)
};
// Reads the state from settings. A listed path is taken only as "YYYYMMDD_HHmmss.dat" directly
// in currentPath (minute files, seconds 00) or archivePath (the hour file, minutes and seconds
// 00); every other one is left out and reported through refused. False, with why, when the state
// does not parse (a count that is no number, or a list longer than the file).
bool ReadStoreState(TAppSettings& settings, const std::string& currentPath, const std::string& archivePath,
                    TStoreState& state, std::string& why, std::vector<std::string>& refused);
// The time a minute or hour file name stands for, when the path is "YYYYMMDD_HHmmss.dat" directly
// in folder (which ends with "/"); false otherwise.
bool ArchiveFileTime(const std::string& path, const std::string& folder, double& time);

// Reads records and files back. Stateless apart from its message handler: readers on several
// threads share one.
class TStoreDataLoader {
public:
    using TMessageHandler = std::function<void(const std::string& text)>;
    explicit TStoreDataLoader(int32_t logID) : FLogID(logID) {}

    // Messages go to the handler, or without one to the error log as "### StoreDataLoader " + text.
    void SetOnMessage(TMessageHandler handler) EXCLUDES(FHandlerLock);

    // Hands each whole record of file to each, in order, until the end of the file, a record
    // running past it (reported) or each returning false. False (nothing handed) when the file
    // cannot be opened; false too when a read fails midway.
    bool ForEachRecord(const std::string& file, const TStoreRecordHandler& each);
    // The number of whole records of file; true unless it cannot be read.
    bool CountRecords(const std::string& file, int32_t& n);
    // The records of file into records[0..high] (fewer when the file ends first).
    bool ReadRecords(const std::string& file, std::vector<TStoreDataRecord>& records, int32_t high);
    // The whole file; a short read keeps what came.
    bool ReadFile(const std::string& file, std::string& bytes);

private:
    void Message(const std::string& text) EXCLUDES(FHandlerLock);

    const int32_t FLogID;
    platform::Mutex FHandlerLock QV_OBJECT_LOCK;
    TMessageHandler FOnMessage GUARDED_BY(FHandlerLock);
};

class TStoreDataClass final : public TQV_ArchiveStore {
public:
    // Opens the archive under aRootPath ("/" added when it ends in neither "/" nor "\") and, with
    // loadState, takes over the state a previous run left (else Load does, later). Throws
    // EQVException("Storage Root Directory " + R + " is already used by " + program) when the
    // lock file names another program.
    TStoreDataClass(int32_t aLogIndex, const std::string& aRootPath, bool loadState = true);
    // Close, when it did not run yet.
    ~TStoreDataClass() override;
    TStoreDataClass(const TStoreDataClass&) = delete;
    TStoreDataClass& operator=(const TStoreDataClass&) = delete;

    // Takes over the state a previous run left (may build the hour files of finished hours).
    void Load() EXCLUDES(FLock);
    // Writes the minute and hour being collected and the state file, and removes the lock file;
    // stores nothing afterwards. Errors are logged.
    void Close() override EXCLUDES(FLock, FFolderLock);

    // Storing on or off (at now, the clock's whole second); on creates the folders and the lock
    // file, unless lockTaken: TakeLockFile did so for this switch already, and its outcome
    // stands (the lock held, or refused and tried again once a minute).
    void SetActive(bool on) override EXCLUDES(FLock, FFolderLock);
    void SetActive(bool on, double now, bool lockTaken = false) EXCLUDES(FLock, FFolderLock);
    // What switching storing on at now does to the folder, done ahead of SetActive(true, now,
    // true): creates the folders and takes the lock file, or logs why it cannot. Takes only the
    // folder's lock, never FLock, so it does not wait for a write or an hour build of the thread
    // that runs the store. Nothing once Close began.
    void TakeLockFile(double now) EXCLUDES(FFolderLock);
    // One item (a length byte and as many bytes) arriving now; nothing while storing is off.
    // Throws EQVException when the folder turned out to be another program's.
    void AddData(const std::string& item) override EXCLUDES(FLock, FFolderLock);
    // count whole items (checked by the caller), all arrived at now (whole seconds) from a source
    // whose reports the decoder turns into lines (None: not named). The first item is the one
    // that may find its minute over (and then ends it); the others follow it. A minute whose
    // write failed is written again with the next items unless retryFailedWrite is false (a
    // closing writer: the close writes it once more). Throws as AddData.
    void AddItems(const std::string& items, int32_t count, double now, TArchiveDecoder decoder,
                  bool retryFailedWrite = true) EXCLUDES(FLock, FFolderLock);

    // Readers: any thread, no lock (they use the fixed paths and the loader only).
    bool HasHourFile(double time) override { return HourFileExists(time); }
    bool ReadHourRecords(double time, const TStoreRecordHandler& each) override;
    std::string HourFileName(double t) const;
    std::string MinuteFileName(double t) const;
    bool HourFileExists(double t) const;
    // Start and end as date-time texts joined by "-".
    static std::string RecordTimesText(const TStoreDataRecord& record);
    // The record of the hour file (or minute file) of t that the mode picks; false when none.
    bool FindRecord(double t, TGetDataSeek seek, bool inHourFile, TStoreDataRecord& found);
    TStoreDataLoader& Loader() { return FLoader; }

    const std::string& RootPath() const { return FRootPath; }
    const std::string& ArchivePath() const { return FArchivePath; }
    const std::string& CurrentPath() const { return FCurrentPath; }
    std::string LockFileName() const { return FRootPath + kArchiveLockFileName; }
    std::string StateFileName() const { return FCurrentPath + kArchiveStateFileName; }

    // State, for tests.
    bool Active() EXCLUDES(FLock);
    bool Locked() EXCLUDES(FFolderLock);
    int32_t PendingItems() EXCLUDES(FLock);
    std::string CurrentFileName() EXCLUDES(FLock);
    std::string ArchiveFileName() EXCLUDES(FLock);
    std::vector<std::string> ArchiveFiles() EXCLUDES(FLock);

private:
    // Empty when the folder is free (an old lock file of this same program is deleted), else
    // "Storage Root Directory " + R + " is already used by " + the program in the lock file.
    std::string CheckExclusive();
    bool LockExclusive() REQUIRES(FFolderLock);
    void UnLockExclusive() REQUIRES(FFolderLock);
    void CreateFolders() REQUIRES(FFolderLock);
    void LoadSettings() REQUIRES(FLock);
    // Writes the running minute, the hour files of the listed minutes and the state; only for a
    // store that holds the lock file.
    void SaveSettings() REQUIRES(FLock);
    // Writes the state file: the running minute, its item count, the running hour and files.
    void SaveState(double running, int32_t dataCount, const std::vector<std::string>& files) REQUIRES(FLock);
    // The minute files among files for which take(minute start) holds, grouped by their hour
    // file, in list order.
    using THourGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;
    THourGroups GroupByHour(const std::vector<std::string>& files, const std::function<bool(double)>& take) const;
    // Writes one record of items to file (replacing it); false after a store message.
    bool SaveToFile(const std::string& items, const std::string& file, double start, double end);
    // Appends items to the running minute, behind an item naming decoder when the minute has
    // none yet or named another one.
    void AppendItems(std::string_view items, int32_t count, TArchiveDecoder decoder) REQUIRES(FLock);
    // Adds the records of the listed minute files to the hour file: records of an hour file this
    // run did not build are kept, a listed record with the same start that extends one replaces
    // it. With deleteFiles the minute files read are deleted afterwards.
    bool SaveArchive(const std::vector<std::string>& files, const std::string& hourFile, bool deleteFiles);
    // Begins the minute that holds now and puts the listed minutes away that belong elsewhere.
    void BeginMinute(double now) REQUIRES(FLock);
    // Builds the hour files of every listed minute file that is not of the running minute's hour
    // or does not lie before the running minute; the running hour becomes that of minuteStart
    // (named at now).
    void PutAwayListedMinutes(double minuteStart, double now) REQUIRES(FLock);
    // A resumed minute is written when it is over when the first item arrives, else continued.
    void ResumeStep(double now) REQUIRES(FLock);
    void StoreMessage(const std::string& text);

    const int32_t FLogID;
    TStoreDataLoader FLoader;
    const std::string FRootPath, FArchivePath, FCurrentPath;
    // The current folder was there when the store was opened: only then did a previous run leave
    // a state to take over (the folders of a fresh archive may be made before Load runs).
    const bool FFoundCurrentFolder;

    platform::Mutex FLock QV_OBJECT_LOCK;     // the writer's state (application's threads); readers never take it
    std::string FDataList GUARDED_BY(FLock);  // the items of the running minute, one after the other
    int32_t FDataCount GUARDED_BY(FLock) = 0;
    std::string FCurrentFileName GUARDED_BY(FLock);
    double FCurrentStartTime GUARDED_BY(FLock) = 0;
    double FCurrentCreated GUARDED_BY(FLock) = 0;
    std::vector<std::string> FArchiveFiles GUARDED_BY(FLock);
    std::string FArchiveFileName GUARDED_BY(FLock);
    double FArchiveCreated GUARDED_BY(FLock) = 0;
    double FResumeTime GUARDED_BY(FLock) = 0;
    // The decoder the running minute's items last named (None: none yet).
    TArchiveDecoder FMinuteDecoder GUARDED_BY(FLock) = TArchiveDecoder::None;
    bool FWriteFailed GUARDED_BY(FLock) = false;  // the running minute is over, its write failed
    bool FClosed GUARDED_BY(FLock) = false;
    bool FActive GUARDED_BY(FLock) = false;
    bool FRecheckLock GUARDED_BY(FLock) = false;  // the next item checks the hold on the folder first

    // The hold on the folder: taken on the thread that switches storing on while the thread that
    // runs the store may hold FLock for seconds; after FLock when both are taken.
    platform::Mutex FFolderLock QV_OBJECT_LOCK ACQUIRED_AFTER(FLock);
    bool FLocked GUARDED_BY(FFolderLock) = false;
    platform::File FLockFile GUARDED_BY(FFolderLock);  // the lock file, held open with an advisory lock
    std::string FLockRefusal GUARDED_BY(FFolderLock);  // why the lock file could not be taken; empty when it was
    double FLockAttemptMinute GUARDED_BY(FFolderLock) = 0;  // a refused lock is tried again once a minute
    bool FFolderClosed GUARDED_BY(FFolderLock) = false;  // the close began: no lock file is taken any more
};
