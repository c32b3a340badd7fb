// Files of the library, on POSIX: one open policy and one errno text for every file it writes or
// reads (log files, exception logs, raw-data and report files, replay files, probe files).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// The error File::Open gives for a name that is no regular file when only regular files are taken.
constexpr int kErrNotRegularFile = 0x10000;

// The system's text for an errno value (the one place that turns errno into words), or
// "Not a regular file" for kErrNotRegularFile.
std::string ErrorText(int err);

// How File::Open opens; combine with |.
enum FileFlags : unsigned {
    kFileRead = 1u << 0,
    kFileWrite = 1u << 1,
    kFileCreate = 1u << 2,       // create when missing
    kFileTruncate = 1u << 3,     // a regular file starts empty (after the lock, when one is asked)
    kFileAppend = 1u << 4,       // every write goes to the end
    kFileExclusive = 1u << 5,    // fail when the name exists (O_EXCL), never follow a link
    kFileRegularOnly = 1u << 6,  // refuse folders, FIFOs, devices and sockets
    kFileLock = 1u << 7,         // an exclusive advisory lock; fails when another holder has it
};

// An open file. The open never blocks and never makes a terminal the controlling one; the
// descriptor is closed on exec. A regular file is then switched to blocking I/O, anything else
// (a FIFO, a device) stays non-blocking, so that no write can hold the caller for ever: a FIFO
// without a reader fails to open and a full one fails a write (EAGAIN).
class File {
public:
    File() = default;
    // On failure the file is not open and err holds errno.
    static File Open(const std::string& name, unsigned flags, int& err, mode_t mode = 0666);

    bool IsOpen() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }
    bool IsRegular() const { return regular_; }
    void Close() { fd_.Reset(); }

    // Writes all n bytes (going on after partial writes and EINTR); false with err set.
    bool WriteAll(const void* data, size_t n, int& err);
    // Reads up to n bytes, going on after partial reads and EINTR, up to the end of the file;
    // -1 with err set when nothing could be read.
    ssize_t Read(void* dest, size_t n, int& err);
    // lseek; -1 with err set.
    int64_t Seek(int64_t offset, int whence, int& err);
    // Takes an exclusive advisory lock without waiting; false with err set when another holds it.
    bool LockExclusive(int& err);
    // Cuts (or extends) the file to size bytes; false with err set.
    bool Truncate(int64_t size, int& err);
    // Size of the file; -1 with err set.
    int64_t Size(int& err) const;

private:
    UniqueFd fd_;
    bool regular_ = false;
};

// A test's stand-in for a slow disk: run on the writing thread before every write of
// File::WriteAll, with the file's descriptor. Nothing is installed outside tests.
class WriteHook {
public:
    virtual ~WriteHook() = default;
    virtual void BeforeWrite(int fd) = 0;
};

// Installs a hook for the whole process (nullptr: none); returns the previous one. The hook
// must outlive every write that may have found it.
WriteHook* SetWriteHook(WriteHook* hook);

// Creates a folder with all missing parents; false with the system's message.
bool ForceDirectories(const std::string& path, std::string& message);
// Creates a new, empty file in folder (which ends with "/") exclusively, under base + ext or,
// when that name exists, base + "_1" + ext, ...; the name is returned. Never opens, follows or
// truncates an existing file.
bool CreateProbeFile(const std::string& folder, const std::string& base, const std::string& ext, std::string& name,
                     std::string& message);
bool IsRegularFile(const std::string& name);
// Deletes a file (never a folder); false with err set.
bool RemoveFile(const std::string& name, int& err);
// Any kind of file-system entry (file, folder, FIFO, device) of that name.
bool PathExists(const std::string& name);
// The same, counting a symbolic link itself (also one that points nowhere).
bool EntryExists(const std::string& name);
bool DirectoryExists(const std::string& name);
// The names of a folder's entries (without "." and ".."), sorted; false with err set when the
// folder cannot be read. Never follows the entries themselves.
bool ListDirectory(const std::string& folder, std::vector<std::string>& names, int& err);
// Renames a file, replacing to in one step when it exists; false with err set.
bool RenameFile(const std::string& from, const std::string& to, int& err);
// Reads a whole regular file into data; false with err set (EFBIG when it holds more than
// maxBytes). A short read keeps what came.
bool ReadWholeFile(const std::string& name, std::string& data, int& err, size_t maxBytes = static_cast<size_t>(-1));

// A file written under a temporary name beside its real one and put in its place by one rename
// on Commit, so that nobody ever opens a half-written file under the real name: a reader sees the
// old content or the new one. A replacement that is not committed is removed.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile() { Discard(); }
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // Creates name + ".tmp" exclusively (a stale one, left by a crash, is removed first: an
    // existing entry is never opened or followed); false with err set.
    bool Open(const std::string& name, int& err);
    bool Write(const void* data, size_t n, int& err) { return file_.WriteAll(data, n, err); }
    bool Write(const std::string& data, int& err) { return Write(data.data(), data.size(), err); }
    // Closes the temporary file and renames it to the real name; false with err set (the
    // temporary file is then removed).
    bool Commit(int& err);
    // Closes and removes the temporary file (nothing when none is open).
    void Discard();

private:
    File file_;
    std::string name_, temp_;
};
// Writes data to name through a ReplacementFile; false with err set.
bool ReplaceFileContent(const std::string& name, const std::string& data, int& err);

// The target text of a symbolic link as stored (not resolved); false with err set (EINVAL: no link).
bool ReadLink(const std::string& name, std::string& target, int& err);
// A link target as a path: an absolute target as it is, a relative one joined to the folder the
// link lies in, with "." and ".." steps taken away (text only, nothing is looked up).
std::string LinkTargetPath(const std::string& folder, const std::string& target);

}  // namespace platform
