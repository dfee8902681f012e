#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Files and directories as the forwarder needs them: listing a directory's regular
// files, opening a file for streaming without following links, appending to a log
// file, and deleting a file only while it is still the one that was sent.
// Stateless and thread-safe; every failure records the system's error as the last error.
namespace platform {

// What identifies one version of a file: a file replaced or rewritten differs in one of these.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    // False for a file that changed while it was being read: such a file has no single
    // identity, and this value equals no identity at all (itself included).
    bool consistent = true;
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// A regular file opened for reading. Move-only; closes on destruction.
class ReadableFile {
public:
    ReadableFile() = default;
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    // Opens path for reading without blocking on a FIFO or device; only a regular file
    // opens, and a symbolic link as the last component only when followLinks is true.
    // False with the last error set otherwise.
    bool open(const char* path, bool followLinks = false);
    bool isOpen() const { return descriptor >= 0; }
    // Up to count bytes from the current position; 0 at the end, -1 with the last error set.
    int64_t read(void* buffer, uint64_t count);
    // The identity of the open file as it is now.
    bool identity(FileIdentity& result) const;
    void close();

private:
    int descriptor = -1;
};

// A regular file opened for appending, as a log is written. Move-only; closes on destruction.
class AppendableFile {
public:
    AppendableFile() = default;
    AppendableFile(AppendableFile&& other) noexcept;
    AppendableFile& operator=(AppendableFile&& other) noexcept;
    AppendableFile(const AppendableFile&) = delete;
    AppendableFile& operator=(const AppendableFile&) = delete;
    ~AppendableFile();

    // Opens path for appending, creating it when missing. A symbolic link as the last
    // component, a FIFO or a device is refused without blocking. False with the last
    // error set when it cannot be opened.
    bool open(const char* path);
    bool isOpen() const { return descriptor >= 0; }
    // Appends all count bytes. False with the last error set when they could not be written.
    bool write(const void* bytes, uint64_t count);
    void close();

private:
    int descriptor = -1;
};

// Calls onFile with the name of every regular file directly in directoryPath, in the
// order the system lists them; directories, links, FIFOs, sockets and devices are
// skipped. onFile may delete the file it is given. False with the last error set when
// the directory cannot be listed.
bool listRegularFiles(const std::string& directoryPath,
                      const std::function<void(const std::string& name)>& onFile);

// True when path names a regular file itself (not through a symbolic link).
bool isRegularFile(const std::string& path);

// True when some process holds the regular file at path open for writing, as far as the
// system can tell: a writer that has not finished must not have its file sent and deleted.
// (Linux: a read lease cannot be had; it can be tested on files this process owns, or on any
// file with CAP_LEASE, which root has. Other files count as not being written.)
bool isOpenForWriting(const std::string& path);

// The identity of the regular file that path names itself (not through a symbolic link).
// False with the last error set when it is missing or not a regular file.
bool regularFileIdentity(const std::string& path, FileIdentity& result);

// Deletes path only if it is still the file described by expected (same device, inode,
// size and modification time). False with the last error set when it was not deleted.
bool deleteIfUnchanged(const std::string& path, const FileIdentity& expected);

// Deletes path. False with the last error set on failure.
bool deleteFile(const std::string& path);

// The running executable's absolute path; empty with the last error set on failure.
std::string executablePath();
// The process's current directory; empty with the last error set on failure.
std::string currentDirectory();
// The platform's path separator.
constexpr char pathSeparator = '/';

}  // namespace platform
