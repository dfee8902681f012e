#include <iostream>
#include <string>

#include "FileSystem.h"
#include "ForwarderService.h"
#include "PathText.h"
#include "Registry.h"

namespace {

// The registry value that carries the configuration path from -install to every start.
const char* const configurationValueName = "VantrelConfig";
// The most a stored path may take, terminating NUL included; a longer value counts as absent.
constexpr uint32_t registryPathCapacity = 260;

// True for the configuration option: an argument whose text after its first character,
// whatever that is, equals "config" ignoring case (-config, /CONFIG; not --config).
bool isConfigurationOption(const char* argument) {
    return argument != nullptr && argument[0] != '\0' &&
           TesselStringNoCase(argument + 1) == TesselString("config");
}

// The path given with the configuration option anywhere in argv; the argument after an
// option is always the path, and a later option replaces an earlier one. "" when none.
TesselString configurationOptionPath(int argc, char** argv) {
    TesselString path("");
    for (int i = 0; i < argc; ++i) {
        if (isConfigurationOption(argv[i])) {
            if (i + 1 >= argc) {
                break;
            }
            path = TesselString(argv[i + 1]);
            ++i;
        }
    }
    return path;
}

// The path stored in the Parameters key, up to its first NUL; "" when the key or the value
// cannot be had or the value is longer than the capacity. The value's type is not checked.
TesselString storedConfigurationPath(const platform::RegistryKey& key) {
    if (!key.isOpen()) {
        return TesselString("");
    }
    char data[registryPathCapacity] = {};
    uint32_t type = 0;
    uint32_t size = registryPathCapacity;
    if (key.queryValue(configurationValueName, &type, data, &size) != platform::registrySuccess) {
        return TesselString("");
    }
    return TesselString(data, static_cast<int32_t>(size));
}

// path itself when absolute, else the current directory, one separator and path;
// "" when the current directory cannot be read.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == platform::pathSeparator) {
        return path;
    }
    std::string directory = platform::currentDirectory();
    if (directory.empty()) {
        return std::string();
    }
    if (directory.back() != platform::pathSeparator) {
        directory += platform::pathSeparator;
    }
    return directory + path;
}

}  // namespace

// Creates the completion queue, then reads the configuration file named on the command
// line or, failing that, in the registry. 0 when the file was read, else -1.
int ForwarderService::init(int argc, char** argv) {
    completionPort = platform::CompletionQueue::Create();
    if (completionPort == nullptr) {
        std::cerr << "Unable to create the completion port\n";
        writeLastErrorText(std::cerr);
        return -1;
    }

    TesselString path = configurationOptionPath(argc, argv);
    if (path.length() == 0) {
        path = storedConfigurationPath(openParametersKey());
    }
    if (path.length() != 0) {
        return readConfiguration(path);
    }
    std::cerr << "Unable to locate the name of the configuration file.  It wasn't found in the "
                 "registry.\n";
    return -1;
}

// Stores the path given as "-install -config <path>" in the registry, made absolute
// because the service later runs in another current directory. Only argv[2] and argv[3]
// are looked at; without the option a notice says where the path is expected instead.
void ForwarderService::onInstall(int argc, char** argv) {
    const std::string keyPath =
        std::string("SYSTEM\\CurrentControlSet\\Services\\") + serviceName.text() + "\\Parameters";
    if (argc <= 2 || !isConfigurationOption(argv[2])) {
        std::cerr << "\nNo configuration file was specified on the command line.\n"
                  << "Please ensure that the path to the config file is specified in the "
                     "registry.\n\n"
                  << "Key: HKEY_LOCAL_MACHINE\\" << keyPath << "\n"
                  << "Value: " << configurationValueName << "\n"
                  << "\n";
        return;
    }
    if (argc < 4 || argv[3][0] == '\0') {
        std::cerr << "Unable to configure the registry entry because no config file was "
                     "specified.\n";
        return;
    }

    const std::string path = absolutePath(argv[3]);
    if (path.empty()) {
        std::cerr << "Unable to configure the registry entry because the current directory "
                     "cannot be read.\n";
        writeLastErrorText(std::cerr);
        return;
    }
    platform::RegistryKey key;
    if (platform::RegistryKey::create(keyPath, key) != platform::registrySuccess) {
        return;
    }
    key.setValue(configurationValueName, platform::registryString, path.c_str(),
                 static_cast<uint32_t>(path.size() + 1));
}
