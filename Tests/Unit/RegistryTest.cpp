// The file-backed registry store under a temporary VANTREL_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "Registry.h"
#include "ScriptedServicePlatform.h"
#include "TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;

// Key path with backslash separators; the parameters test stores here and expects the service's
// own parameters key to read the value.
const char* const parametersPath = "SYSTEM\\CurrentControlSet\\Services\\TestSvc\\Parameters";

// Points VANTREL_ROOT at a fresh temporary folder for the test's duration.
class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() {
        // The old value is copied into savedRoot before setenv, since setenv may overwrite the
        // storage that getenv's pointer refers to.
        const char* previous = std::getenv("VANTREL_ROOT");
        if (previous) savedRoot = previous;
        hadRoot = previous != nullptr;
        setenv("VANTREL_ROOT", root.path().c_str(), 1);
    }
    ~RegistryTest() override {
        // Restores the variable as it was found, removing it when it was not set before.
        if (hadRoot) {
            setenv("VANTREL_ROOT", savedRoot.c_str(), 1);
        } else {
            unsetenv("VANTREL_ROOT");
        }
    }

    // Where the tests expect HKEY_LOCAL_MACHINE keys to be kept as folders under the temporary
    // root.
    std::string hive() const { return root / "etc/vantrel/registry/HKEY_LOCAL_MACHINE"; }

    // Writes one value into a freshly created key.
    void store(const std::string& path, const std::string& name, uint32_t type,
               const std::string& bytes) {
        RegistryKey key;
        // create is used so the key exists and can be written even on first use.
        ASSERT_EQ(RegistryKey::create(path, key), platform::registrySuccess);
        ASSERT_EQ(key.setValue(name, type, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  platform::registrySuccess);
    }

    // Reads a value back through a key opened for reading.
    long load(const std::string& path, const std::string& name, uint32_t& type, std::string& bytes,
              uint32_t bufferSize = 512) {
        RegistryKey key;
        const long opened = RegistryKey::open(path, key);
        // A failed open is returned as is, so callers can tell a missing key from a missing value.
        if (opened != platform::registrySuccess) return opened;
        std::string buffer(bufferSize, '\0');
        // size goes in as the buffer's capacity and comes back as the number of bytes stored,
        // which is why only that prefix is kept; on any failure bytes is left empty.
        uint32_t size = bufferSize;
        const long result = key.queryValue(name, &type, buffer.data(), &size);
        bytes = result == platform::registrySuccess ? buffer.substr(0, size) : std::string();
        return result;
    }

    // Every entry name anywhere below the hive.
    std::set<std::string> entriesBelowHive() const {
        std::set<std::string> names;
        // recursive_directory_iterator throws when the hive folder does not exist, so callers must
        // make sure it does.
        for (const auto& entry : fs::recursive_directory_iterator(hive())) {
            names.insert(fs::relative(entry.path(), hive()).string());
        }
        return names;
    }

    TempDirectory root;
    std::string savedRoot;
    bool hadRoot = false;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes) {
    // Both strings keep their terminating NUL in the stored bytes: the first is 14 characters plus
    // NUL, 15, the second 18 plus NUL, 19.
    const std::string text("C:\\cfg\\fwd.xml\0", 15);
    const std::string expandable("%TEMP%\\vantrel.xml\0", 19);
    std::string binary;
    // All 256 byte values, NUL and high bytes included, must come back unchanged.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    store(parametersPath, "VantrelConfig", platform::registryString, text);
    store(parametersPath, "Expandable", platform::registryExpandString, expandable);
    store(parametersPath, "Binary", platform::registryBinary, binary);
    // A zero-length value is stored and read back as empty, not as missing.
    store(parametersPath, "Empty", platform::registryBinary, "");

    uint32_t type = 0;
    std::string bytes;
    ASSERT_EQ(load(parametersPath, "VantrelConfig", type, bytes), platform::registrySuccess);
    EXPECT_EQ(type, platform::registryString);
    EXPECT_EQ(bytes, text);
    ASSERT_EQ(load(parametersPath, "Expandable", type, bytes), platform::registrySuccess);
    EXPECT_EQ(type, platform::registryExpandString);
    EXPECT_EQ(bytes, expandable);
    ASSERT_EQ(load(parametersPath, "Binary", type, bytes), platform::registrySuccess);
    EXPECT_EQ(type, platform::registryBinary);
    EXPECT_EQ(bytes, binary);
    ASSERT_EQ(load(parametersPath, "Empty", type, bytes), platform::registrySuccess);
    EXPECT_EQ(bytes, "");
}

TEST_F(RegistryTest, RewriteReplacesTheValueAndLeavesNoTemporaryFile) {
    store(parametersPath, "VantrelConfig", platform::registryString, "first");
    // The second store changes both type and bytes, and the read shows both were replaced.
    store(parametersPath, "VantrelConfig", platform::registryExpandString, "second");
    uint32_t type = 0;
    std::string bytes;
    ASSERT_EQ(load(parametersPath, "VantrelConfig", type, bytes), platform::registrySuccess);
    EXPECT_EQ(type, platform::registryExpandString);
    EXPECT_EQ(bytes, "second");
    for (const auto& entry :
         fs::directory_iterator(hive() + "/SYSTEM/CurrentControlSet/Services/TestSvc/Parameters")) {
        // Every entry left in the key folder must start with '@', so a temporary file kept under
        // any other name fails here.
        EXPECT_EQ(entry.path().filename().string()[0], '@') << entry.path();
    }
}

TEST_F(RegistryTest, MissingKeyOrValueIsNotFound) {
    RegistryKey key;
    // A failed open leaves the key closed, and querying a closed key answers invalid handle rather
    // than not found.
    EXPECT_EQ(RegistryKey::open(parametersPath, key), platform::registryNotFound);
    EXPECT_FALSE(key.isOpen());
    uint32_t size = 4;
    char buffer[4];
    EXPECT_EQ(key.queryValue("VantrelConfig", nullptr, buffer, &size),
              platform::registryInvalidHandle);

    store(parametersPath, "Other", platform::registryString, "x");
    uint32_t type = 0;
    std::string bytes;
    EXPECT_EQ(load(parametersPath, "VantrelConfig", type, bytes), platform::registryNotFound);
    // The key exists without a VantrelConfig value, and the key below it does not exist at all;
    // both answer not found.
    EXPECT_EQ(load(std::string(parametersPath) + "\\Deeper", "Other", type, bytes),
              platform::registryNotFound);
}

TEST_F(RegistryTest, ValueLargerThanTheBufferGivesMoreDataAndTheSizeNeeded) {
    const std::string path(300, 'p');
    store(parametersPath, "VantrelConfig", platform::registryString, path);
    RegistryKey key;
    ASSERT_EQ(RegistryKey::open(parametersPath, key), platform::registrySuccess);
    char buffer[260];
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    // 300 bytes do not fit in 260, so the call answers more data and sets size to the 300 needed.
    EXPECT_EQ(key.queryValue("VantrelConfig", &type, buffer, &size), platform::registryMoreData);
    EXPECT_EQ(size, 300u);

    uint32_t needed = 0;
    // With a null buffer the call succeeds and only reports the size needed and the type.
    EXPECT_EQ(key.queryValue("VantrelConfig", &type, nullptr, &needed), platform::registrySuccess);
    EXPECT_EQ(needed, 300u);
    EXPECT_EQ(type, platform::registryString);
}

TEST_F(RegistryTest, KeyOpenedForReadingCannotBeWritten) {
    store(parametersPath, "VantrelConfig", platform::registryString, "kept");
    RegistryKey key;
    ASSERT_EQ(RegistryKey::open(parametersPath, key), platform::registrySuccess);
    // A key obtained through open refuses writes with access denied, and the stored value stays
    // "kept".
    EXPECT_EQ(key.setValue("VantrelConfig", platform::registryString, "new", 3),
              platform::registryAccessDenied);
    uint32_t type = 0;
    std::string bytes;
    ASSERT_EQ(load(parametersPath, "VantrelConfig", type, bytes), platform::registrySuccess);
    EXPECT_EQ(bytes, "kept");
}

TEST_F(RegistryTest, KeyPathsWithEmptyOrDotNamesAreRefused) {
    // The hive is created first so the walk at the end has a folder to list, and it must still be
    // empty after every refusal.
    fs::create_directories(hive());
    // Paths with dot or dot-dot parts, a doubled separator, or a leading or trailing separator
    // must be refused by both create and open; the first would climb from the hive to
    // root/etc/vantrel/outside.
    for (const std::string path : {"SYSTEM\\..\\..\\..\\outside", "..", ".", "SYSTEM\\.\\x",
                                   "SYSTEM\\\\x", "\\SYSTEM", "SYSTEM\\"}) {
        SCOPED_TRACE(path);
        RegistryKey key;
        EXPECT_EQ(RegistryKey::create(path, key), platform::registryBadPath);
        EXPECT_FALSE(key.isOpen());
        EXPECT_EQ(RegistryKey::open(path, key), platform::registryBadPath);
    }
    EXPECT_TRUE(entriesBelowHive().empty());
    EXPECT_FALSE(fileExists(root / "etc/vantrel/outside"));
}

TEST_F(RegistryTest, NamesWithAnyCharactersStayInsideTheirKey) {
    const std::vector<std::string> names{"a/b",
                                         "..",
                                         ".",
                                         "../../escape",
                                         "\\",
                                         "%2F",
                                         "",
                                         "with space",
                                         std::string("nul\0byte", 8),
                                         "@"};
    for (size_t i = 0; i < names.size(); ++i) {
        // Each name, however odd, is stored as a DWORD value whose bytes are its index, in a key
        // whose own name contains a slash.
        store("Keys\\a/b", names[i], platform::registryDword, std::to_string(i));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        uint32_t type = 0;
        std::string bytes;
        ASSERT_EQ(load("Keys\\a/b", names[i], type, bytes), platform::registrySuccess);
        EXPECT_EQ(bytes, std::to_string(i));
    }
    // One key folder below "Keys", holding one file per value and nothing else.
    const std::set<std::string> entries = entriesBelowHive();
    // Ten names give twelve entries: the Keys folder, the key folder a%2Fb with its slash encoded,
    // and one file per value, each name starting with "@".
    EXPECT_EQ(entries.size(), 2 + names.size());
    EXPECT_TRUE(entries.count("Keys"));
    EXPECT_TRUE(entries.count("Keys/a%2Fb"));
    for (const std::string& entry : entries) {
        if (entry != "Keys" && entry != "Keys/a%2Fb") {
            EXPECT_EQ(entry.rfind("Keys/a%2Fb/@", 0), 0u) << entry;
        }
    }
}

TEST_F(RegistryTest, ParametersKeyOfTheServiceIsOpenedForReadingOnly) {
    ScriptedServiceControl control;
    RecordingEventLog log;
    RecordingConsoleControl console;
    RecordingService service(scriptedFacilities(control, log, console));
    // Before anything is stored the service's key is closed, and asking for it has not created the
    // hive.
    EXPECT_FALSE(service.openParametersKey().isOpen());
    EXPECT_FALSE(fs::exists(hive()));

    store(parametersPath, "VantrelConfig", platform::registryExpandString, "%HOME%/fwd.xml");
    RegistryKey key = service.openParametersKey();
    ASSERT_TRUE(key.isOpen());
    char buffer[260];
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    ASSERT_EQ(key.queryValue("VantrelConfig", &type, buffer, &size), platform::registrySuccess);
    EXPECT_EQ(std::string(buffer, size), "%HOME%/fwd.xml");
    EXPECT_EQ(type, platform::registryExpandString);
    // The key handed out by the service is read-only.
    EXPECT_EQ(key.setValue("VantrelConfig", platform::registryString, "x", 1),
              platform::registryAccessDenied);
}

}  // namespace
