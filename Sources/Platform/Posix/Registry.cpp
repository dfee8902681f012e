// The registry as a file-backed store:
//   <root>/etc/vantrel/registry/HKEY_LOCAL_MACHINE/<key>/<subkey>/...
// A key is a folder; each value is one file "@<encoded name>" in its key's folder that holds
// the value's type as a decimal number and a line feed, then the value's bytes. Key and value
// names are encoded so that only letters, digits, ' ', '-', '_' and '.' stay as they are and
// every other byte becomes %XX: no name can hold a '/', and a value file (starting with '@')
// or a temporary file (starting with ".#") never collides with a key folder.
#include "Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "AtomicFile.h"
#include "Descriptor.h"
#include "LastError.h"
#include "SystemRoot.h"

namespace platform {
namespace {

const char* const hiveFolder = "/etc/vantrel/registry/HKEY_LOCAL_MACHINE";

// Records errno as the last error and returns the registry code that stands for it.
long systemFailure() {
    const int failure = errno;
    captureSystemError();
    switch (failure) {
        case ENOENT:
        case ENOTDIR:
            return registryNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return registryAccessDenied;
        case ENAMETOOLONG:
            return registryNameTooLong;
        default:
            return registryIoFailed;
    }
}

// Fails a call with a registry code and a matching last error.
long failure(long code, int systemError) {
    errno = systemError;
    captureSystemError();
    return code;
}

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_' || c == '.';
}

// The name as a file-name part: kept characters as they are, every other byte as %XX.
std::string encodeName(const std::string& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if (keptAsIs(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0x0F];
        }
    }
    return encoded;
}

// The folder of the key at path (names separated by backslashes), or registryBadPath when a
// name in it is empty, "." or "..".
long keyFolder(const std::string& path, std::string& folder) {
    folder = systemRoot() + hiveFolder;
    if (path.empty()) return registrySuccess;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('\\', start);
        const std::string name = path.substr(start, end == std::string::npos ? end : end - start);
        if (name.empty() || name == "." || name == "..") return failure(registryBadPath, EINVAL);
        folder += "/" + encodeName(name);
        if (end == std::string::npos) return registrySuccess;
        start = end + 1;
    }
}

std::string valueFileName(const std::string& name) { return "@" + encodeName(name); }

// Reads the whole file at path into content.
long readWholeFile(const std::string& path, std::string& content) {
    posix::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return systemFailure();
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return systemFailure();
    if (!S_ISREG(status.st_mode)) return failure(registryCorrupt, EINVAL);
    content.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) return registrySuccess;
        if (count < 0) {
            if (errno == EINTR) continue;
            return systemFailure();
        }
        content.append(buffer, static_cast<size_t>(count));
    }
}

// Splits a stored value into its type and bytes; false when the header is malformed.
bool parseValue(const std::string& content, uint32_t& type, std::string& bytes) {
    const size_t lineEnd = content.find('\n');
    if (lineEnd == std::string::npos || lineEnd == 0 || lineEnd > 10) return false;
    uint64_t number = 0;
    for (size_t i = 0; i < lineEnd; ++i) {
        if (content[i] < '0' || content[i] > '9') return false;
        number = number * 10 + static_cast<uint64_t>(content[i] - '0');
    }
    if (number > UINT32_MAX) return false;
    type = static_cast<uint32_t>(number);
    bytes = content.substr(lineEnd + 1);
    return true;
}

}  // namespace

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : location(std::move(other.location)), writable(other.writable) {
    other.close();
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
        location = std::move(other.location);
        writable = other.writable;
        other.close();
    }
    return *this;
}

RegistryKey::~RegistryKey() { close(); }

void RegistryKey::close() {
    location.clear();
    writable = false;
}

long RegistryKey::open(const std::string& path, RegistryKey& key) {
    key.close();
    std::string folder;
    const long result = keyFolder(path, folder);
    if (result != registrySuccess) return result;
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) return systemFailure();
    if (!S_ISDIR(status.st_mode)) return failure(registryNotFound, ENOTDIR);
    key.location = folder;
    return registrySuccess;
}

long RegistryKey::create(const std::string& path, RegistryKey& key) {
    key.close();
    std::string folder;
    const long result = keyFolder(path, folder);
    if (result != registrySuccess) return result;
    if (!posix::makeDirectories(folder)) {
        errno = static_cast<int>(lastError());
        return systemFailure();
    }
    key.location = folder;
    key.writable = true;
    return registrySuccess;
}

long RegistryKey::queryValue(const std::string& name, uint32_t* type, void* data,
                             uint32_t* size) const {
    if (!isOpen()) return failure(registryInvalidHandle, EBADF);
    if (data != nullptr && size == nullptr) return failure(registryIoFailed, EINVAL);
    std::string content;
    const long result = readWholeFile(location + "/" + valueFileName(name), content);
    if (result != registrySuccess) return result;
    uint32_t storedType = 0;
    std::string bytes;
    if (!parseValue(content, storedType, bytes) || bytes.size() > UINT32_MAX) {
        return failure(registryCorrupt, EINVAL);
    }
    if (type != nullptr) *type = storedType;
    const uint32_t needed = static_cast<uint32_t>(bytes.size());
    if (data != nullptr && *size < needed) {
        *size = needed;
        return failure(registryMoreData, EOVERFLOW);
    }
    if (data != nullptr && needed > 0) std::memcpy(data, bytes.data(), needed);
    if (size != nullptr) *size = needed;
    return registrySuccess;
}

long RegistryKey::setValue(const std::string& name, uint32_t type, const void* data,
                           uint32_t size) {
    if (!isOpen()) return failure(registryInvalidHandle, EBADF);
    if (!writable) return failure(registryAccessDenied, EACCES);
    if (data == nullptr && size > 0) return failure(registryIoFailed, EINVAL);
    std::string content = std::to_string(type) + "\n";
    if (size > 0) content.append(static_cast<const char*>(data), size);
    if (!posix::writeFileAtomically(location, valueFileName(name), content, 0644, true)) {
        errno = static_cast<int>(lastError());
        return systemFailure();
    }
    return registrySuccess;
}

}  // namespace platform
