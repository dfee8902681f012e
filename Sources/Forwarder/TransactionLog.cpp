#include "TransactionLog.h"

TransactionLogBuffer::TransactionLogBuffer(const char* path) { file.open(path); }

TransactionLogBuffer::~TransactionLogBuffer() { writeGathered(); }

void TransactionLogBuffer::put(char character) {
    if (character == '\n') put('\r');
    if (gatheredLength == sizeof gathered) writeGathered();
    gathered[gatheredLength++] = character;
}

TransactionLogBuffer::int_type TransactionLogBuffer::overflow(int_type character) {
    if (!file.isOpen()) return traits_type::eof();
    if (!traits_type::eq_int_type(character, traits_type::eof())) {
        put(traits_type::to_char_type(character));
    }
    return traits_type::not_eof(character);
}

std::streamsize TransactionLogBuffer::xsputn(const char* text, std::streamsize count) {
    if (!file.isOpen()) return 0;
    for (std::streamsize index = 0; index < count; ++index) put(text[index]);
    return count;
}

int TransactionLogBuffer::sync() { return writeGathered() ? 0 : -1; }

bool TransactionLogBuffer::writeGathered() {
    const size_t length = gatheredLength;
    gatheredLength = 0;
    if (!file.isOpen()) return false;
    if (length > 0 && !file.write(gathered, length)) {
        file.close();
        return false;
    }
    return true;
}

TransactionLog::TransactionLog(const char* path)
    : TransactionLogBufferHolder(path), std::ostream(&logBuffer) {
    if (!logBuffer.isOpen()) setstate(std::ios::badbit);
}

TransactionLog::~TransactionLog() { flush(); }
