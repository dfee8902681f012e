#pragma once

#include <atomic>
#include <cstdint>

// The character string of the whole system: a small handle on a reference-counted,
// copy-on-write block of zero-terminated single-byte text. Copies share the block
// (one atomic increment); a string about to change its characters first makes sure
// it alone holds its block. A single string object is not safe for concurrent use;
// strings sharing a block may be copied, read and destroyed on different threads.
class TesselString {
public:
    // The separately allocated, reference-counted block behind one or more strings.
    class StringBuffer {
    public:
        explicit StringBuffer(int32_t capacity);
        explicit StringBuffer(const char* text);
        virtual ~StringBuffer();
        StringBuffer(const StringBuffer&) = delete;
        StringBuffer& operator=(const StringBuffer&) = delete;

        void addRef();
        // Drops one holder; the block deletes itself when the last one lets go.
        void release();
        // Returns a block that the caller alone holds, with the cached length reset.
        StringBuffer* makeWritable();
        int32_t size() const;
        // Reallocates to n + 1 bytes (2 * size when n is 0), keeping the text; returns n.
        int32_t grow(int32_t n);

        // Cached text length, -1 until computed. Any holder of a shared block may fill it;
        // all store the same value, so relaxed atomic access suffices.
        std::atomic<int32_t> length;
        std::atomic<int32_t> refCount;
        char* data;
        int32_t sizeInBytes;
    };

    // A range of characters of a string, as returned by sub(): converts to a new
    // string, and assigning a string to it replaces the range in its owner.
    class SubString {
    public:
        SubString(TesselString* owner, int32_t start, int32_t count);
        operator TesselString() const;
        const TesselString& operator=(const TesselString& replacement);

        TesselString* owner;
        int32_t start;
        int32_t count;
    };

    static const int32_t notFound = -1;

    TesselString();
    explicit TesselString(char c);
    explicit TesselString(int32_t capacity);
    TesselString(const char* text, int32_t length = -1);
    TesselString(const TesselString& other);
    TesselString& operator=(const TesselString& other);
    virtual ~TesselString();

    int32_t length() const;
    const char* text() const;
    char& operator[](int32_t index);
    const char& operator[](int32_t index) const;

    // Three-way comparison in strcmp order.
    virtual int compare(const TesselString& other) const;
    // Index (from the string's start) of the first occurrence of pattern at or after
    // start, by the strstr rule; notFound when absent.
    virtual int32_t find(const TesselString& pattern, int32_t start = 0) const;

    TesselString& operator+=(const TesselString& other);
    SubString sub(int32_t start, int32_t count);
    // Replaces the text with printf-style output, growing the block until it fits;
    // a formatting error (not a lack of room) leaves the text empty.
    TesselString& format(const char* formatText, ...) __attribute__((format(printf, 2, 3)));
    char* toLower();
    char* toUpper();

    // The block, for inspection of its size and holders.
    const StringBuffer* block() const { return buffer; }

protected:
    StringBuffer* buffer;

private:
    friend class SubString;
    void makeWritable();
};

// A TesselString whose comparison and search ignore the case of ASCII letters.
class TesselStringNoCase : public TesselString {
public:
    TesselStringNoCase(const char* text);
    ~TesselStringNoCase() override;
    int compare(const TesselString& other) const override;
    int32_t find(const TesselString& pattern, int32_t start = 0) const override;
};

TesselString operator+(const TesselString& a, const TesselString& b);
int operator==(const TesselString& a, const TesselString& b);
int operator!=(const TesselString& a, const TesselString& b);
int operator<(const TesselString& a, const TesselString& b);
int operator>(const TesselString& a, const TesselString& b);
