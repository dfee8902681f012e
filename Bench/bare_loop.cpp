// The benchmark's bare loop: the least work that forwarding a file can take. It POSTs
// files to one URL with libcurl, one at a time, with a new easy handle (so a new
// connection) per file, the forwarder's headers and "?filename=<encoded name>", streaming
// each body from disk. It writes no log and deletes nothing.
//
// Usage: vantrel_bench_bare_loop --url URL (--dir DIR | --list FILE | --stdin)
//   --dir    every regular file of DIR, in name order
//   --list   the paths listed in FILE, one per line
//   --stdin  paths read from standard input, each sent as soon as its line arrives
//
// At the end one line goes to standard output:
//   files=N failures=F elapsed_s=S cpu_s=C maxrss_kb=K

#include <curl/curl.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Where the paths to send come from.
enum class Source { directory, list, standardInput };

// Options given on the command line.
struct LoopOptions {
    std::string url;
    std::string location;
    Source source = Source::directory;
};

bool parseOptions(int argc, char** argv, LoopOptions& options) {
    bool sourceGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--url" && i + 1 < argc) {
            options.url = argv[++i];
        } else if (argument == "--dir" && i + 1 < argc) {
            options.source = Source::directory;
            options.location = argv[++i];
            sourceGiven = true;
        } else if (argument == "--list" && i + 1 < argc) {
            options.source = Source::list;
            options.location = argv[++i];
            sourceGiven = true;
        } else if (argument == "--stdin") {
            options.source = Source::standardInput;
            sourceGiven = true;
        } else {
            return false;
        }
    }
    return sourceGiven && !options.url.empty();
}

// The forwarder's query encoding: letters, digits and '_' stay, a blank becomes '+',
// every other byte becomes %XX.
std::string encodeFileName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char byte : name) {
        if (std::isalnum(byte) != 0 || byte == '_') {
            encoded += char(byte);
        } else if (byte == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0xF];
        }
    }
    return encoded;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

size_t discardResponse(char*, size_t size, size_t count, void*) { return size * count; }

// POSTs one file on a fresh handle; true for a 2xx answer.
bool postFile(const std::string& url, const std::string& path, curl_slist* headers) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    struct stat status {};
    if (fstat(fileno(file), &status) != 0) {
        std::fclose(file);
        return false;
    }
    const std::string fullUrl = url + "?filename=" + encodeFileName(baseName(path));
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, fullUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READDATA, file);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(status.st_size));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "Korvane Vantrel");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardResponse);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    long statusCode = 0;
    const bool sent = curl_easy_perform(handle) == CURLE_OK &&
                      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &statusCode) == CURLE_OK;
    curl_easy_cleanup(handle);
    std::fclose(file);
    return sent && statusCode >= 200 && statusCode <= 299;
}

std::vector<std::string> regularFilesIn(const std::string& directory) {
    std::vector<std::string> paths;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return paths;
    while (dirent* entry = readdir(listing)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) paths.push_back(path);
    }
    closedir(listing);
    std::sort(paths.begin(), paths.end());
    return paths;
}

double cpuSeconds(const rusage& usage) {
    auto seconds = [](const timeval& value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    LoopOptions options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --url URL (--dir DIR | --list FILE | --stdin)\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_slist* headers = curl_slist_append(nullptr, "Accept: text/*");
    headers = curl_slist_append(headers, "Content-type: application/xml");
    headers = curl_slist_append(headers, "Expect:");

    const auto started = std::chrono::steady_clock::now();
    long files = 0;
    long failures = 0;
    auto send = [&](const std::string& path) {
        ++files;
        if (!postFile(options.url, path, headers)) ++failures;
    };
    if (options.source == Source::directory) {
        for (const std::string& path : regularFilesIn(options.location)) send(path);
    } else {
        std::ifstream listFile;
        if (options.source == Source::list) listFile.open(options.location);
        std::istream& lines = options.source == Source::list ? listFile : std::cin;
        std::string path;
        while (std::getline(lines, path)) {
            if (!path.empty()) send(path);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    curl_slist_free_all(headers);
    curl_global_cleanup();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("files=%ld failures=%ld elapsed_s=%.6f cpu_s=%.6f maxrss_kb=%ld\n", files, failures, elapsed,
                cpuSeconds(usage), usage.ru_maxrss);
    return failures == 0 ? 0 : 1;
}
