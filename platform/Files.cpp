/*
 * Wraps POSIX file calls behind one open policy, reporting errno through err out-parameters.
 * File::Open turns FileFlags into open flags, checks the file type, locks and truncates, and only
 * then hands the descriptor to the File; the other File methods act on that descriptor, WriteAll
 * after calling the process-wide write hook. The free helpers build on File::Open and plain system
 * calls. CreateProbeFile and ReplacementFile rely on kFileExclusive so that an existing entry is
 * never opened. ReplacementFile is used as Open, Write, then Commit or Discard.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform {

std::string ErrorText(int err) {
    // Checked first, because strerror_r has no text for the library's own code.
    if (err == kErrNotRegularFile) return "Not a regular file";
    char buf[256];
    // The GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

File File::Open(const std::string& name, unsigned flags, int& err, mode_t mode) {
    File f;
    err = 0;
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const bool read = (flags & kFileRead) != 0, write = (flags & kFileWrite) != 0;
    // With neither kFileRead nor kFileWrite set, the file opens read-only.
    oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flags & kFileCreate) oflags |= O_CREAT;
    if (flags & kFileAppend) oflags |= O_APPEND;
    if (flags & kFileExclusive) oflags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    if (flags & kFileRegularOnly) {
        // Refused before opening: opening a device node may already act on the device.
        struct stat st {};
        // A failed stat, such as a missing name, falls through so that kFileCreate can still
        // create the file; stat follows links, so a link to a regular file passes.
        if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            err = S_ISDIR(st.st_mode) ? EISDIR : kErrNotRegularFile;
            return f;
        }
    }
    // fd is moved into f only at the end, so each early return below leaves f unopened.
    UniqueFd fd(::open(name.c_str(), oflags, mode));
    if (!fd.Valid()) {
        err = errno;
        return f;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        err = errno;
        return f;
    }
    f.regular_ = S_ISREG(st.st_mode);
    // The stat check and the open are two steps, so the type is checked again on the open
    // descriptor itself.
    if ((flags & kFileRegularOnly) && !f.regular_) {  // the name changed after the check
        err = S_ISDIR(st.st_mode) ? EISDIR : kErrNotRegularFile;
        return f;
    }
    // The lock is taken before truncating, so a file that another holder has locked is left
    // untouched.
    if ((flags & kFileLock) && ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        return f;
    }
    // Only regular files are emptied; truncating a FIFO or device is skipped.
    if ((flags & kFileTruncate) && f.regular_ && ::ftruncate(fd.Get(), 0) != 0) {
        err = errno;
        return f;
    }
    if (f.regular_) {
        const int fl = ::fcntl(fd.Get(), F_GETFL);
        // A failing F_GETFL is ignored, and the file then stays non-blocking.
        if (fl >= 0) ::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    f.fd_ = std::move(fd);
    return f;
}

namespace {
// Atomic, so SetWriteHook may swap the hook while other threads are writing.
std::atomic<WriteHook*> g_writeHook{nullptr};
}  // namespace

WriteHook* SetWriteHook(WriteHook* hook) { return g_writeHook.exchange(hook); }

bool File::WriteAll(const void* data, size_t n, int& err) {
    // The hook runs once per WriteAll call, not once per write system call.
    if (WriteHook* hook = g_writeHook.load(std::memory_order_acquire)) hook->BeforeWrite(fd_.Get());
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd_.Get(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 bytes counts as ENOSPC. Bytes from earlier partial writes
            // stay in the file.
            err = w < 0 ? errno : ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t File::Read(void* dest, size_t n, int& err) {
    char* p = static_cast<char*>(dest);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_.Get(), p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // An error after some bytes have arrived returns the partial count and drops the
            // error.
            if (got > 0) break;
            err = errno;
            return -1;
        }
        // Zero bytes means end of file, so a short count is no error.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int64_t File::Seek(int64_t offset, int whence, int& err) {
    const off_t r = ::lseek(fd_.Get(), static_cast<off_t>(offset), whence);
    if (r < 0) err = errno;
    return r;
}

bool File::LockExclusive(int& err) {
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0) return true;
    err = errno;
    return false;
}

bool File::Truncate(int64_t size, int& err) {
    if (::ftruncate(fd_.Get(), static_cast<off_t>(size)) == 0) return true;
    err = errno;
    return false;
}

int64_t File::Size(int& err) const {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) {
        err = errno;
        return -1;
    }
    return st.st_size;
}

bool DirectoryExists(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveFile(const std::string& name, int& err) {
    if (::unlink(name.c_str()) == 0) return true;
    err = errno;
    return false;
}

bool EntryExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::lstat(name.c_str(), &st) == 0;
}

bool PathExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0;
}

bool ForceDirectories(const std::string& path, std::string& message) {
    if (path.empty()) {
        message = "empty folder name";
        return false;
    }
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts at pos + 1, so a leading slash never yields an empty step. For /a/b
        // this gives /a and then /a/b, when find returns npos and the loop ends.
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || DirectoryExists(partial)) continue;
        // EEXIST is tolerated; if the existing entry is not a folder, the next mkdir below it
        // fails, or the final check does.
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            message = ErrorText(errno);
            return false;
        }
    }
    if (!DirectoryExists(path)) {
        message = "folder not created";
        return false;
    }
    return true;
}

bool CreateProbeFile(const std::string& folder, const std::string& base, const std::string& ext, std::string& name,
                     std::string& message) {
    // Tries base, base_1, and so on up to base_999; only EEXIST moves on to the next name.
    for (int i = 0; i < 1000; ++i) {
        name = folder + base + (i == 0 ? std::string() : "_" + std::to_string(i)) + ext;
        int err = 0;
        File f = File::Open(name, kFileWrite | kFileExclusive, err);
        if (f.IsOpen()) return true;
        if (err != EEXIST) {
            message = ErrorText(err);
            return false;
        }
    }
    message = "no free probe file name";
    return false;
}


bool ListDirectory(const std::string& folder, std::vector<std::string>& names, int& err) {
    names.clear();
    err = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        err = errno;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // Names are sorted by byte value. On a read error, the names gathered so far stay in names,
    // and the function returns false.
    std::sort(names.begin(), names.end());
    return err == 0;
}

bool RenameFile(const std::string& from, const std::string& to, int& err) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
    return false;
}

bool ReadWholeFile(const std::string& name, std::string& data, int& err, size_t maxBytes) {
    data.clear();
    err = 0;
    File f = File::Open(name, kFileRead | kFileRegularOnly, err);
    if (!f.IsOpen()) return false;
    const int64_t size = f.Size(err);
    if (size < 0) return false;
    // The size comes from fstat at open; a file that shrinks afterwards gives a short read, which
    // is kept.
    if (static_cast<uint64_t>(size) > maxBytes) {
        err = EFBIG;
        return false;
    }
    data.resize(static_cast<size_t>(size));
    const ssize_t n = f.Read(data.data(), data.size(), err);
    if (n < 0) {
        data.clear();
        return false;
    }
    data.resize(static_cast<size_t>(n));
    return true;
}

bool ReplacementFile::Open(const std::string& name, int& err) {
    // Discard first removes the temporary file of any earlier Open.
    Discard();
    err = 0;
    const std::string temp = name + ".tmp";
    for (int attempt = 0; attempt < 2; ++attempt) {
        file_ = File::Open(temp, kFileWrite | kFileExclusive, err, 0644);
        if (file_.IsOpen()) {
            name_ = name;
            temp_ = temp;
            return true;
        }
        // On EEXIST, the stale file is removed and the second attempt tries again. If that attempt
        // also meets EEXIST, the loop ends with err still EEXIST.
        if (err != EEXIST) return false;
        int e = 0;
        if (!RemoveFile(temp, e)) {
            err = e;
            return false;
        }
    }
    return false;
}

bool ReplacementFile::Commit(int& err) {
    if (!file_.IsOpen()) {
        err = EBADF;
        return false;
    }
    // Closed before the rename, so nothing is written to the file once it carries the real name.
    file_.Close();
    if (!RenameFile(temp_, name_, err)) {
        Discard();
        return false;
    }
    // Cleared so that the destructor's Discard removes nothing; a new file under the temporary
    // name would otherwise be deleted.
    temp_.clear();
    name_.clear();
    return true;
}

void ReplacementFile::Discard() {
    file_.Close();
    if (!temp_.empty()) {
        int e = 0;
        // A failed removal is ignored; Discard has no error to report.
        RemoveFile(temp_, e);
    }
    temp_.clear();
    name_.clear();
}

bool ReplaceFileContent(const std::string& name, const std::string& data, int& err) {
    ReplacementFile f;
    // Evaluation stops at the first failure; the uncommitted temporary file is then removed by the
    // destructor.
    return f.Open(name, err) && f.Write(data, err) && f.Commit(err);
}

bool ReadLink(const std::string& name, std::string& target, int& err) {
    target.clear();
    err = 0;
    std::string buf(256, '\0');
    for (;;) {
        // readlink adds no terminating null and fills at most buf.size() bytes, so a result that
        // fills the buffer may be cut short; the buffer doubles, from 256 to 512 and so on, until
        // it does not.
        const ssize_t n = ::readlink(name.c_str(), buf.data(), buf.size());
        if (n < 0) {
            err = errno;
            return false;
        }
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        // The target may have been cut: read again with room to spare.
        buf.resize(buf.size() * 2);
    }
}

std::string LinkTargetPath(const std::string& folder, const std::string& target) {
    // Trace: folder /a/b with target ../c joins to /a/b/../c, and the .. removes b, giving /a/c. A
    // relative x with ../../y gives ../y; /../y gives /y.
    if (!target.empty() && target[0] == '/') return target;
    const std::string joined = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + target;
    std::vector<std::string> parts;
    size_t pos = 0;
    // pos <= size still visits the piece after a trailing slash; empty pieces and . are skipped.
    while (pos <= joined.size()) {
        size_t slash = joined.find('/', pos);
        if (slash == std::string::npos) slash = joined.size();
        const std::string part = joined.substr(pos, slash - pos);
        if (part == "..") {
            // Above the root there is nothing to leave; a relative path keeps the step.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (joined[0] != '/')
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    const bool absolute = !joined.empty() && joined[0] == '/';
    std::string path;
    for (const std::string& part : parts) path += (path.empty() && !absolute ? "" : "/") + part;
    // If every step cancels out, the result is / for an absolute path and . for a relative one.
    return path.empty() ? (absolute ? "/" : ".") : path;
}

}  // namespace platform
