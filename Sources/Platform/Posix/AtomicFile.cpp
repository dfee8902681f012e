/*
 * Creates folder chains and writes whole files by way of a temporary file in the same folder. That
 * file gets its mode and bytes and is flushed, then is renamed or hard-linked onto the target
 * name, and finally the folder itself is flushed. Every failure ends in failWithSystemError, so
 * errno becomes the last error.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Descriptor.h"
#include "LastError.h"

namespace platform {
namespace posix {
namespace {

// Records errno as the last error and returns false.
bool failWithSystemError() {
    captureSystemError();
    return false;
}

// Loops because write may take fewer bytes than asked. EINTR is retried; any other failure leaves
// errno for the caller.
bool writeAll(int descriptor, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Flushes the folder's entries, so a completed rename survives a crash.
void syncFolder(const std::string& folder) {
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or flushed is not reported, since the file is already in
    // place.
    if (directory.valid()) ::fsync(directory.get());
}

}  // namespace

bool makeDirectories(const std::string& folder) {
    struct stat status;
    if (::stat(folder.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        errno = ENOTDIR;
        return failWithSystemError();
    }
    if (errno != ENOENT) return failWithSystemError();
    // Recursion builds parents first: for "a/b/c" with only "a" present, "a/b" is made, then
    // "a/b/c". lastSeparator > 0 stops at a root path like "/x".
    const size_t lastSeparator = folder.find_last_of('/');
    if (lastSeparator != std::string::npos && lastSeparator > 0 &&
        !makeDirectories(folder.substr(0, lastSeparator))) {
        return false;
    }
    // EEXIST is accepted when another process made the folder after the stat; the stat below still
    // checks that it is a directory.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return failWithSystemError();
    if (::stat(folder.c_str(), &status) != 0) return failWithSystemError();
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return failWithSystemError();
    }
    return true;
}

bool writeFileAtomically(const std::string& folder, const std::string& name,
                         const std::string& bytes, unsigned mode, bool replaceExisting) {
    const std::string target = folder + "/" + name;
    // Same folder keeps the rename on one filesystem. mkostemp rewrites XXXXXX in place, hence the
    // writable copy.
    std::string temporaryName = folder + "/.#" + name + "XXXXXX";
    std::vector<char> pattern(temporaryName.begin(), temporaryName.end());
    pattern.push_back('\0');
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid()) return failWithSystemError();
    const std::string temporary(pattern.data());

    // fchmod is needed because mkostemp creates the file with mode 0600.
    bool written = ::fchmod(file.get(), static_cast<mode_t>(mode)) == 0 &&
                   writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    if (written) {
        if (replaceExisting) {
            written = ::rename(temporary.c_str(), target.c_str()) == 0;
        } else {
            // link() never replaces: it fails with EEXIST when the name is taken.
            written = ::link(temporary.c_str(), target.c_str()) == 0;
            if (written) ::unlink(temporary.c_str());
        }
    }
    if (!written) {
        // unlink may change errno, so the first failure is kept and restored.
        const int failure = errno;
        ::unlink(temporary.c_str());
        errno = failure;
        return failWithSystemError();
    }
    file.reset();
    syncFolder(folder);
    return true;
}

}  // namespace posix
}  // namespace platform
