#pragma once

#include <string>

// A fresh directory under the system's temporary folder, removed with everything in it
// when the object goes away.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The directory's path, without a trailing separator.
    const std::string& path() const { return root; }
    // path() + "/" + relative.
    std::string operator/(const std::string& relative) const { return root + "/" + relative; }
    // Creates a subdirectory (and its parents) and returns its path.
    std::string makeDirectory(const std::string& relative) const;
    // Writes a file with exactly the given bytes and returns its path.
    std::string writeFile(const std::string& relative, const std::string& bytes) const;

private:
    std::string root;
};

// The whole content of a file; empty when it cannot be read.
std::string readWholeFile(const std::string& path);
bool fileExists(const std::string& path);
