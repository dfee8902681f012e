#pragma once

#include <ostream>
#include <streambuf>

#include "FileSystem.h"

// The stream buffer behind a TransactionLog: gathers text and appends it to the file
// with every line feed stored as carriage return + line feed. Once the file cannot be
// written, everything later is dropped.
class TransactionLogBuffer : public std::streambuf {
public:
    // Opens path for appending; isOpen() tells whether that worked.
    explicit TransactionLogBuffer(const char* path);
    ~TransactionLogBuffer() override;

    bool isOpen() const { return file.isOpen(); }

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Writes the gathered text to the file; false (and the file closed) when that failed.
    bool writeGathered();
    void put(char character);

    platform::AppendableFile file;
    char gathered[4096];
    size_t gatheredLength = 0;
};

// Holds the buffer so it is built before the stream that writes into it.
struct TransactionLogBufferHolder {
    explicit TransactionLogBufferHolder(const char* path) : logBuffer(path) {}
    TransactionLogBuffer logBuffer;
};

// The transaction log of one file handling: a text stream appending to a log file
// (created when missing, never through a symbolic link), with carriage return + line
// feed line ends on disk. When the file cannot be opened the stream is in a failed
// state and silently drops whatever is written to it. Closed on destruction.
class TransactionLog : private TransactionLogBufferHolder, public std::ostream {
public:
    explicit TransactionLog(const char* path);
    ~TransactionLog() override;
};
