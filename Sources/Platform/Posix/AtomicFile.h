#pragma once

#include <string>

// Whole-file writes that never leave a half-written file behind, for the Posix registry
// store and the systemd unit files. Both functions record the last error on failure.
namespace platform {
namespace posix {

// Creates folder and any missing parent folders (mode 0755). True when folder is a directory
// afterwards; false with the last error set (ENOTDIR when a part of it is not a folder).
bool makeDirectories(const std::string& folder);

// Writes bytes as folder/name: into a temporary file ".#<name>XXXXXX" in folder, flushed to
// disk, then moved to name. With replaceExisting an existing file is replaced; without it
// the write fails with EEXIST when name exists. Readers see either no file, the old file or
// the complete new one; on failure the temporary file is removed. mode is the file's mode.
bool writeFileAtomically(const std::string& folder, const std::string& name,
                         const std::string& bytes, unsigned mode, bool replaceExisting);

}  // namespace posix
}  // namespace platform
