/*
 * Provides the Posix file operations: opening only regular files for reading or appending,
 * stat-based identities that tell whether a name still stands for the same unchanged file, listing
 * a directory's regular files, probing with a lease whether another process has a file open for
 * writing, and finding the executable's path and the working directory. ReadableFile and
 * AppendableFile each own one descriptor, which is handed over on move and closed on open,
 * move-assignment and destruction. Failures return false, -1 or an empty string and leave the
 * errno value in the thread's last error.
 */
#include "FileSystem.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "LastError.h"

namespace platform {
namespace {

FileIdentity identityFromStatus(const struct stat& status) {
    FileIdentity result;
    result.device = static_cast<uint64_t>(status.st_dev);
    result.inode = static_cast<uint64_t>(status.st_ino);
    result.size = static_cast<uint64_t>(status.st_size);
    // The modification time is counted in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
    result.modifiedNanoseconds =
        static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    return result;
}

// Opens path with flags plus O_NONBLOCK | O_CLOEXEC and keeps it only when it
// is a regular file; -1 with the last error set otherwise. O_NONBLOCK keeps the open itself
// from waiting on a FIFO's other end; on a regular file it changes nothing, so it stays.
int openRegularFile(const char* path, int flags, mode_t mode) {
    const int descriptor = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (descriptor < 0) {
        captureSystemError();
        return -1;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        captureSystemError();
        ::close(descriptor);
        return -1;
    }
    // A directory fails with EISDIR; a FIFO, device or socket fails with EINVAL.
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        setLastError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
        return -1;
    }
    return descriptor;
}

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

// True when the entry is a regular file itself; d_type answers unless the file system
// leaves it unknown, in which case the entry is looked at without following a link.
bool entryIsRegularFile(const struct dirent& entry, const std::string& directoryPrefix) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat status;
    return lstat((directoryPrefix + entry.d_name).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// Identities are equal only when both are marked consistent and all four stat fields match, so an
// identity without that mark never equals another, and deleteIfUnchanged then refuses with ESTALE.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return consistent && other.consistent && device == other.device && inode == other.inode &&
           size == other.size && modifiedNanoseconds == other.modifiedNanoseconds;
}

// The moved-from file is left at -1, so its destructor and close() touch nothing.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept : descriptor(other.descriptor) {
    other.descriptor = -1;
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor = other.descriptor;
        other.descriptor = -1;
    }
    return *this;
}

ReadableFile::~ReadableFile() { close(); }

bool ReadableFile::open(const char* path, bool followLinks) {
    close();
    // Without followLinks, O_NOFOLLOW makes the open fail on a symbolic link instead of reading
    // its target.
    descriptor = openRegularFile(path, followLinks ? O_RDONLY : O_RDONLY | O_NOFOLLOW, 0);
    return descriptor >= 0;
}

// Returns the byte count, 0 at end of file, or -1 with the last error set; reads interrupted by a
// signal are retried. A short count is returned as it is, and callers such as the upload reader
// call again for the rest.
int64_t ReadableFile::read(void* buffer, uint64_t count) {
    for (;;) {
        const ssize_t delivered = ::read(descriptor, buffer, static_cast<size_t>(count));
        if (delivered >= 0) return delivered;
        if (errno != EINTR) {
            captureSystemError();
            return -1;
        }
    }
}

// Stats the open descriptor rather than the path, so the identity describes the file being read
// even if its name has since been replaced.
bool ReadableFile::identity(FileIdentity& result) const {
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        captureSystemError();
        return false;
    }
    result = identityFromStatus(status);
    return true;
}

void ReadableFile::close() { closeDescriptor(descriptor); }

AppendableFile::AppendableFile(AppendableFile&& other) noexcept : descriptor(other.descriptor) {
    other.descriptor = -1;
}

AppendableFile& AppendableFile::operator=(AppendableFile&& other) noexcept {
    if (this != &other) {
        close();
        descriptor = other.descriptor;
        other.descriptor = -1;
    }
    return *this;
}

AppendableFile::~AppendableFile() { close(); }

bool AppendableFile::open(const char* path) {
    close();
    // Creates a missing file with mode 0644 (less the umask), puts every write at the end, and
    // refuses a symbolic link as the final name.
    descriptor = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
    return descriptor >= 0;
}

// Loops because write may take fewer bytes than asked: with 10000 bytes and a first write of 4096,
// it continues from byte 4096 with 5904 left.
bool AppendableFile::write(const void* bytes, uint64_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(descriptor, next, static_cast<size_t>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            captureSystemError();
            return false;
        }
        next += written;
        count -= static_cast<uint64_t>(written);
    }
    return true;
}

void AppendableFile::close() { closeDescriptor(descriptor); }

bool listRegularFiles(const std::string& directoryPath,
                      const std::function<void(const std::string& name)>& onFile) {
    DirectoryStream directory(opendir(directoryPath.c_str()));
    if (!directory) {
        captureSystemError();
        return false;
    }
    std::string prefix = directoryPath;
    // The prefix ends in exactly one separator, so entry names can be appended: "logs" becomes
    // "logs/", while "logs/" stays as it is.
    if (prefix.empty() || prefix.back() != pathSeparator) prefix += pathSeparator;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared first; only a
        // nonzero errno after the loop means failure.
        errno = 0;
        const struct dirent* entry = readdir(directory.get());
        if (!entry) break;
        if (entryIsRegularFile(*entry, prefix)) onFile(entry->d_name);
    }
    if (errno != 0) {
        captureSystemError();
        return false;
    }
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isOpenForWriting(const std::string& path) {
    // A writer opening the file while the lease is held makes the kernel send SIGIO to the
    // holder; its default action would end the process, so it is ignored once and for all.
    static std::once_flag ignoreLeaseBreaks;
    std::call_once(ignoreLeaseBreaks, [] { signal(SIGIO, SIG_IGN); });

    const int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    // Closing the descriptor gives a lease that was granted back.
    const bool writing = fcntl(descriptor, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
    close(descriptor);
    return writing;
}

bool regularFileIdentity(const std::string& path, FileIdentity& result) {
    struct stat status;
    // lstat, so a symbolic link, even one pointing to a regular file, is rejected with EINVAL.
    if (lstat(path.c_str(), &status) != 0) {
        captureSystemError();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        setLastError(EINVAL);
        return false;
    }
    result = identityFromStatus(status);
    return true;
}

bool deleteIfUnchanged(const std::string& path, const FileIdentity& expected) {
    FileIdentity current;
    if (!regularFileIdentity(path, current)) return false;
    if (current != expected) {
        // The name now stands for another file, or the file was written since it was sent.
        setLastError(ESTALE);
        return false;
    }
    return deleteFile(path);
}

bool deleteFile(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        captureSystemError();
        return false;
    }
    return true;
}

std::string executablePath() {
    // readlink neither adds a terminator nor reports truncation, so a length that fills the buffer
    // may be cut short; the buffer is doubled and the call is tried again, for example 256 bytes,
    // then 512.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            captureSystemError();
            return std::string();
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string currentDirectory() {
    std::vector<char> buffer(256);
    // getcwd fails with ERANGE while the buffer is too small; the buffer doubles until the path
    // fits.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            captureSystemError();
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace platform
