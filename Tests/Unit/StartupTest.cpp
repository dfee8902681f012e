// Finding the configuration at start-up (the -config option, else the registry value) and
// storing it at installation, against a registry kept in a temporary system root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "ForwarderService.h"
#include "Registry.h"
#include "TempDirectory.h"

namespace {

// The forwarder reads its configuration path from the VantrelConfig value under this key.
const char* const parametersKey = "SYSTEM\\CurrentControlSet\\Services\\Vantrel\\Parameters";
const char* const locateFailure =
    "Unable to locate the name of the configuration file.  It wasn't found in the registry.\n";
const char* const installNotice =
    "\nNo configuration file was specified on the command line.\n"
    "Please ensure that the path to the config file is specified in the registry.\n\n"
    "Key: HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vantrel\\Parameters\n"
    "Value: VantrelConfig\n\n";
const char* const noPathMessage =
    "Unable to configure the registry entry because no config file was specified.\n";

// An argument vector with writable strings, as main() receives it; safe to copy.
class Arguments {
public:
    Arguments(std::initializer_list<std::string> values) : texts(values) {}
    int count() const { return static_cast<int>(texts.size()); }
    // Rebuilt on each call so the pointers refer to this object's own strings even after a copy;
    // the trailing null stands for argv[argc].
    char** vector() {
        pointers.clear();
        for (std::string& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
        return pointers.data();
    }

private:
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// A forwarder whose registry lives in a temporary system root, with configuration files
// a.xml, b.xml and stored.xml that differ in their sweep period (11, 22 and 33 seconds),
// so the period tells which file was read.
class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("VANTREL_ROOT");
        hadRoot = previous != nullptr;
        // Copied before setenv, since setenv may overwrite the storage that getenv's pointer
        // points into.
        previousRoot = hadRoot ? previous : "";
        setenv("VANTREL_ROOT", root.path().c_str(), 1);
        // The files differ only in their period, so the sweep period in milliseconds names the
        // file that was read.
        configA = files.writeFile("a.xml", "<c><vantrel-timeout seconds='11'/></c>");
        configB = files.writeFile("b.xml", "<c><vantrel-timeout seconds='22'/></c>");
        storedConfig = files.writeFile("stored.xml", "<c><vantrel-timeout seconds='33'/></c>");
        service = std::make_unique<ForwarderService>();
    }

    void TearDown() override {
        // The service is destroyed while VANTREL_ROOT still points at the temporary root.
        service.reset();
        if (hadRoot) {
            setenv("VANTREL_ROOT", previousRoot.c_str(), 1);
        } else {
            unsetenv("VANTREL_ROOT");
        }
    }

    void store(uint32_t type, const std::string& bytes) {
        platform::RegistryKey key;
        ASSERT_EQ(platform::registrySuccess, platform::RegistryKey::create(parametersKey, key));
        ASSERT_EQ(platform::registrySuccess, key.setValue("VantrelConfig", type, bytes.data(),
                                                          static_cast<uint32_t>(bytes.size())));
    }

    // The stored value's bytes; "<absent>" when there is none.
    std::string storedValue(uint32_t* type = nullptr) {
        platform::RegistryKey key;
        // A missing key and a missing value both give "<absent>"; type is filled in only when a
        // value was read.
        if (platform::RegistryKey::open(parametersKey, key) != platform::registrySuccess) {
            return "<absent>";
        }
        char data[1024];
        uint32_t size = sizeof data;
        uint32_t storedType = 0;
        if (key.queryValue("VantrelConfig", &storedType, data, &size) !=
            platform::registrySuccess) {
            return "<absent>";
        }
        if (type != nullptr) {
            *type = storedType;
        }
        return std::string(data, size);
    }

    // arguments is taken by value so vector() hands out pointers into this call's own copy.
    int init(Arguments arguments) {
        // A fresh service for each call, so nothing from an earlier init carries into the next
        // case.
        service.reset();
        service = std::make_unique<ForwarderService>();
        // Everything init writes to stderr is kept in errors for comparison.
        testing::internal::CaptureStderr();
        const int result = service->init(arguments.count(), arguments.vector());
        errors = testing::internal::GetCapturedStderr();
        return result;
    }

    void install(Arguments arguments) {
        testing::internal::CaptureStderr();
        // install uses the current service rather than making a new one.
        service->onInstall(arguments.count(), arguments.vector());
        errors = testing::internal::GetCapturedStderr();
    }

    TempDirectory root;
    TempDirectory files;
    bool hadRoot = false;
    std::string previousRoot;
    std::string configA;
    std::string configB;
    std::string storedConfig;
    std::unique_ptr<ForwarderService> service;
    std::string errors;
};

TEST_F(StartupTest, ConfigurationOptionChoosesTheFile) {
    // The registry names stored.xml, period 33000, which every case without a usable option falls
    // back to.
    store(platform::registryString, storedConfig + '\0');
    struct Case {
        const char* name;
        Arguments arguments;
        uint32_t period;
    };
    // The option is matched without its first character and without case, so -config, /CONFIG and
    // xConFig count while --config and -configfile do not; the last option with a path wins,
    // argv[0] is scanned too, and an option with nothing after it changes nothing, falling back to
    // the registry when alone and keeping configA when it follows one.
    std::vector<Case> cases = {
        {"-config path", {"vantrel", "-debug", "-config", configA}, 11000},
        {"/CONFIG path", {"vantrel", "-debug", "/CONFIG", configA}, 11000},
        {"any first character", {"vantrel", "-debug", "xConFig", configA}, 11000},
        {"later option wins", {"vantrel", "-debug", "-config", configA, "-config", configB}, 22000},
        {"option as last argument", {"vantrel", "-debug", "-config"}, 33000},
        {"--config is no option", {"vantrel", "-debug", "--config", configA}, 33000},
        {"-configfile is no option", {"vantrel", "-debug", "-configfile", configA}, 33000},
        {"empty argument is no option", {"vantrel", "", configA}, 33000},
        {"scan starts at argv[0]", {"-config", configB}, 22000},
        {"service start parameters", {"Vantrel", "-config", configA}, 11000},
        {"option after the last path", {"vantrel", "-config", configA, "/config"}, 11000},
    };
    for (Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_EQ(0, init(testCase.arguments));
        EXPECT_EQ("", errors);
        EXPECT_EQ(testCase.period, service->sweepPeriod);
        // The completion port exists after every successful init.
        EXPECT_NE(nullptr, service->completionPort);
    }
}

TEST_F(StartupTest, ArgumentAfterTheOptionIsAlwaysThePath) {
    // The first -config takes the second as its path and the scan moves past it, so configB is
    // never reached and opening a file named -config fails with -1.
    EXPECT_EQ(-1, init({"vantrel", "-debug", "-config", "-config", configB}));
    EXPECT_EQ("Unable to open the config file -config.\n", errors);
}

TEST_F(StartupTest, RegistryValueIsReadUpToItsFirstNulWhateverItsType) {
    struct Case {
        const char* name;
        uint32_t type;
        std::string bytes;
    };
    const std::string oddName =
        files.writeFile("cfg-%TEMP%-$HOME.xml", "<c><vantrel-timeout seconds='44'/></c>");
    // Every case stores stored.xml with different bytes or type, and all must read as stored.xml,
    // period 33000: nothing after the first NUL counts, a missing NUL does no harm and binary type
    // is read the same way.
    const std::vector<Case> cases = {
        {"REG_SZ with its NUL", platform::registryString, storedConfig + '\0'},
        {"no NUL at all", platform::registryString, storedConfig},
        {"data after the NUL", platform::registryString, storedConfig + '\0' + "junk"},
        {"REG_BINARY", platform::registryBinary, storedConfig + '\0'},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        store(testCase.type, testCase.bytes);
        ASSERT_EQ(0, init({"vantrel", "-debug"}));
        EXPECT_EQ(33000u, service->sweepPeriod);
    }
    // An expandable-string value is used literally: the file really has %TEMP% and $HOME in its
    // name, so period 44000 shows no expansion took place.
    store(platform::registryExpandString, oddName + '\0');
    ASSERT_EQ(0, init({"vantrel", "-debug"}));
    EXPECT_EQ(44000u, service->sweepPeriod);
}

TEST_F(StartupTest, NoPathAnywhereIsReported) {
    // With no option and no registry value init fails with the locate message, though the
    // completion port was already made.
    EXPECT_EQ(-1, init({"vantrel", "-debug"}));
    EXPECT_EQ(locateFailure, errors);
    EXPECT_NE(nullptr, service->completionPort);

    // A 300-character value, with -config given no path, is reported as not found rather than as a
    // file that cannot be opened.
    store(platform::registryString, std::string(300, 'x') + '\0');
    EXPECT_EQ(-1, init({"vantrel", "-debug", "-config"}));
    EXPECT_EQ(locateFailure, errors);

    // A value holding only a NUL is an empty path and is reported the same way.
    store(platform::registryString, std::string(1, '\0'));
    EXPECT_EQ(-1, init({"vantrel", "-debug"}));
    EXPECT_EQ(locateFailure, errors);
}

TEST_F(StartupTest, InstallWithoutTheOptionInArgv2PrintsTheNotice) {
    // Only argv[2] is checked for the option: none at all, a bare path, an option further along
    // and --config all give the notice and store nothing.
    const std::vector<Arguments> commands = {
        {"vantrel", "-install"},
        {"vantrel", "-install", "fwd.xml"},
        {"vantrel", "-install", "x", "-config", "fwd.xml"},
        {"vantrel", "-install", "--config", "fwd.xml"},
    };
    for (Arguments arguments : commands) {
        install(arguments);
        EXPECT_EQ(installNotice, errors);
        EXPECT_EQ("<absent>", storedValue());
    }
}

TEST_F(StartupTest, InstallWithTheOptionButNoPathSaysSo) {
    // The option as the last argument, or followed by an empty argument, gives the no-path message
    // and stores nothing.
    install({"vantrel", "-install", "/Config"});
    EXPECT_EQ(noPathMessage, errors);
    install({"vantrel", "-install", "-config", ""});
    EXPECT_EQ(noPathMessage, errors);
    EXPECT_EQ("<absent>", storedValue());
}

TEST_F(StartupTest, InstallStoresAnAbsolutePathWithItsNul) {
    const std::string here = platform::currentDirectory();
    ASSERT_FALSE(here.empty());
    // In the root directory the base is empty, so joining with '/' does not produce two
    // separators.
    const std::string base = here == "/" ? "" : here;
    // Relative paths are joined to the current directory as given, with .. and backslashes left
    // untouched, and an absolute path is stored unchanged; -CONFIG shows install also ignores
    // case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fwd.xml", base + "/fwd.xml"},
        {"../cfg/fwd.xml", base + "/../cfg/fwd.xml"},
        {"cfg\\fwd.xml", base + "/cfg\\fwd.xml"},
        {"/etc/vantrel/fwd.xml", "/etc/vantrel/fwd.xml"},
    };
    for (const auto& [given, stored] : cases) {
        SCOPED_TRACE(given);
        install({"vantrel", "-install", "-CONFIG", given});
        EXPECT_EQ("", errors);
        uint32_t type = 0;
        // The stored bytes end in a NUL and the value has string type.
        EXPECT_EQ(stored + '\0', storedValue(&type));
        EXPECT_EQ(platform::registryString, type);
    }
}

TEST_F(StartupTest, InstallInTheRootDirectoryAddsNoSecondSeparator) {
    const std::string here = platform::currentDirectory();
    // The directory is changed back before checking, so a failed expectation cannot leave the
    // process in the root.
    ASSERT_EQ(0, chdir("/"));
    install({"vantrel", "-install", "-config", "fwd.xml"});
    ASSERT_EQ(0, chdir(here.c_str()));
    EXPECT_EQ(std::string("/fwd.xml") + '\0', storedValue());
}

TEST_F(StartupTest, InstalledPathIsFoundAtTheNextStart) {
    install({"vantrel", "-install", "-config", configB});
    EXPECT_EQ("", errors);
    // With only argv[0], init reads the path that install stored and loads b.xml, period 22000.
    ASSERT_EQ(0, init({"Vantrel"}));
    EXPECT_EQ(22000u, service->sweepPeriod);
}

}  // namespace
