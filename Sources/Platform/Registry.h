#pragma once

#include <cstdint>
#include <string>

// The registry as the service host and the forwarder use it: keys under
// HKEY_LOCAL_MACHINE named by backslash-separated paths, holding typed values.
// On Linux a small file-backed store under the system root (see SystemRoot.h);
// a value keeps its type and its bytes, and every write is atomic.
// A RegistryKey is used by one thread at a time; distinct keys are independent.
namespace platform {

// Result codes (Win32 values).
constexpr long registrySuccess = 0;
constexpr long registryNotFound = 2;       // the key or value is missing
constexpr long registryAccessDenied = 5;   // not permitted, or writing a read-only key
constexpr long registryInvalidHandle = 6;  // the key is not open
constexpr long registryBadPath = 161;      // an empty, "." or ".." part in a key path
constexpr long registryNameTooLong = 206;  // a name longer than the store can keep
constexpr long registryMoreData = 234;     // the value does not fit in the buffer
constexpr long registryCorrupt = 1015;     // a stored value cannot be read back
constexpr long registryIoFailed = 1016;    // any other failure of the store

// Value types (Win32 values).
constexpr uint32_t registryString = 1;        // REG_SZ
constexpr uint32_t registryExpandString = 2;  // REG_EXPAND_SZ
constexpr uint32_t registryBinary = 3;        // REG_BINARY
constexpr uint32_t registryDword = 4;         // REG_DWORD

// An open key. Move-only; closes on destruction.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey();

    // Opens an existing key of HKEY_LOCAL_MACHINE for reading (RegOpenKeyExA). path holds
    // names separated by backslashes ("" is the hive itself); names are compared exactly.
    static long open(const std::string& path, RegistryKey& key);
    // Opens a key of HKEY_LOCAL_MACHINE for writing, creating it when missing (RegCreateKeyExA).
    static long create(const std::string& path, RegistryKey& key);

    bool isOpen() const { return !location.empty(); }

    // Reads a value (RegQueryValueExA): on success *type and the bytes in data, *size set
    // to their count. registryMoreData when they do not fit in *size bytes,
    // registryNotFound when the value is missing; *size then holds the count needed.
    // With data null only *type and *size are filled. type may be null. Value names
    // may hold any characters; "" is the key's default value.
    long queryValue(const std::string& name, uint32_t* type, void* data, uint32_t* size) const;
    // Writes a value with its type and bytes, replacing any earlier one (RegSetValueExA).
    // Only a key opened with create() can be written.
    long setValue(const std::string& name, uint32_t type, const void* data, uint32_t size);
    void close();

private:
    std::string location;
    bool writable = false;
};

}  // namespace platform
