// Runs arbitrary sequences of TesselString operations (construction, sharing, append,
// concatenation, range replacement and extraction, search, comparison, case change,
// format, the case-insensitive subclass) on four strings, beside a std::string model of
// each, and aborts when a string's text, length or block disagrees with its model.
// Indices stay within the limits the class documents; everything else is the input's.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TesselString.h"

namespace {

constexpr int slots = 4;
// Models longer than this are not grown further, so an input cannot exhaust memory.
constexpr size_t longestText = 16 * 1024;
// The case-insensitive search compares at every position, as it is meant to; its
// operands are kept small enough that one input stays fast.
constexpr size_t largestSearchWork = 1 << 20;

void require(bool condition) {
    if (!condition) std::abort();
}

// Reads the input as a stream of small decisions; zeros once it is used up.
class Decisions {
public:
    Decisions(const uint8_t* bytes, size_t count) : data(bytes), size(count) {}

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int slot() { return byte() % slots; }
    // A number from 0 to limit.
    int32_t upTo(int32_t limit) {
        const uint32_t raw = static_cast<uint32_t>(byte()) | static_cast<uint32_t>(byte()) << 8;
        return static_cast<int32_t>(raw % (static_cast<uint32_t>(limit) + 1));
    }
    // A run of input bytes (NUL included) of a length the input chooses.
    std::string chunk() {
        const size_t length = byte() % 64;
        std::string text;
        while (text.size() < length && more()) text += static_cast<char>(byte());
        return text;
    }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

int sign(int value) { return (value > 0) - (value < 0); }

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// strcmp order: bytes compared as unsigned characters.
int modelCompare(const std::string& a, const std::string& b) {
    return sign(std::strcmp(a.c_str(), b.c_str()));
}

// The case-insensitive search: an empty needle matches at start unless the text there is empty.
int32_t modelFindNoCase(const std::string& text, const std::string& pattern, int32_t start) {
    const std::string haystack = lower(text.substr(static_cast<size_t>(start)));
    if (haystack.empty()) return TesselString::notFound;
    const size_t found = haystack.find(lower(pattern));
    return found == std::string::npos ? TesselString::notFound : start + static_cast<int32_t>(found);
}

void check(const TesselString (&strings)[slots], const std::string (&models)[slots]) {
    for (int index = 0; index < slots; ++index) {
        require(strings[index].length() == static_cast<int32_t>(models[index].size()));
        require(std::strcmp(strings[index].text(), models[index].c_str()) == 0);
        require(strings[index].block()->size() >= strings[index].length() + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decisions next(data, size);
    TesselString strings[slots];
    std::string models[slots];
    while (next.more()) {
        const int operation = next.byte() % 13;
        const int i = next.slot();
        const int j = next.slot();
        const int k = next.slot();
        const int32_t length = static_cast<int32_t>(models[i].size());
        switch (operation) {
            case 0: {  // from a text with a length limit (the text may end earlier)
                const std::string text = next.chunk();
                const int32_t limit = next.upTo(static_cast<int32_t>(text.size()));
                strings[i] = TesselString(text.c_str(), limit);
                models[i] = std::string(text.c_str()).substr(0, static_cast<size_t>(limit));
                break;
            }
            case 1: {  // one character, or a capacity
                const char c = static_cast<char>(next.byte());
                strings[i] = TesselString(c);
                models[i] = c ? std::string(1, c) : std::string();
                strings[j] = TesselString(next.upTo(300));
                models[j].clear();
                break;
            }
            case 2:  // sharing, self-assignment included
                strings[i] = strings[j];
                models[i] = models[j];
                break;
            case 3:  // append another string (possibly sharing this one's block)
                if (i == j || models[i].size() + models[j].size() > longestText) break;
                strings[i] += strings[j];
                models[i] += models[j];
                break;
            case 4:  // concatenation
                if (models[j].size() + models[k].size() > longestText) break;
                strings[i] = strings[j] + strings[k];
                models[i] = models[j] + models[k];
                break;
            case 5: {  // range replacement
                const int32_t start = next.upTo(length);
                const int32_t count = next.upTo(length - start);
                if (i == j || models[i].size() + models[j].size() > longestText) break;
                strings[i].sub(start, count) = strings[j];
                models[i].replace(static_cast<size_t>(start), static_cast<size_t>(count), models[j]);
                break;
            }
            case 6: {  // a range as a new string
                const int32_t start = next.upTo(length);
                const int32_t count = next.upTo(length - start);
                strings[j] = TesselString(strings[i].sub(start, count));
                models[j] = models[i].substr(static_cast<size_t>(start), static_cast<size_t>(count));
                break;
            }
            case 7: {  // search by the strstr rule
                const int32_t start = next.upTo(length);
                const size_t found = models[i].find(models[j], static_cast<size_t>(start));
                require(strings[i].find(strings[j], start) ==
                        (found == std::string::npos ? TesselString::notFound
                                                    : static_cast<int32_t>(found)));
                break;
            }
            case 8:  // comparison and its operators
                require(sign(strings[i].compare(strings[j])) == modelCompare(models[i], models[j]));
                require((strings[i] == strings[j]) == (models[i] == models[j]));
                require((strings[i] < strings[j]) == (modelCompare(models[i], models[j]) < 0));
                break;
            case 9:  // case change in place, not seen by the strings sharing the old block
                if (next.byte() & 1) {
                    require(strings[i].toLower() == strings[i].text());
                    models[i] = lower(models[i]);
                } else {
                    require(strings[i].toUpper() == strings[i].text());
                    models[i] = upper(models[i]);
                }
                break;
            case 10: {  // format, the arguments taken from the models
                if (models[j].size() + models[k].size() > longestText) break;
                const int number = static_cast<int>(next.upTo(65535)) - 32768;
                strings[i].format("%s|%d|%s", models[j].c_str(), number, models[k].c_str());
                char digits[16];
                std::snprintf(digits, sizeof digits, "%d", number);
                models[i] = models[j] + "|" + digits + "|" + models[k];
                break;
            }
            case 11: {  // the case-insensitive subclass
                if (models[i].size() * (models[j].size() + 1) > largestSearchWork) break;
                const TesselStringNoCase noCase(models[i].c_str());
                require((noCase.compare(strings[j]) == 0) == (lower(models[i]) == lower(models[j])));
                require((noCase == strings[j]) == (lower(models[i]) == lower(models[j])));
                const int32_t start = next.upTo(length);
                require(noCase.find(strings[j], start) == modelFindNoCase(models[i], models[j], start));
                break;
            }
            default: {  // a copy that outlives a change of the original
                if (models[i].size() >= longestText) break;
                const TesselString kept = strings[i];
                const std::string keptModel = models[i];
                strings[i] += TesselString("+");
                models[i] += "+";
                require(std::strcmp(kept.text(), keptModel.c_str()) == 0);
                break;
            }
        }
        check(strings, models);
    }
    return 0;
}
