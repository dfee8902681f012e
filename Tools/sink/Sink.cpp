// vantrel-sink: a small receiving endpoint for trying Vantrel out. It listens on
// 127.0.0.1, accepts a POST on any path, stores each body in the store directory under
// the name given in the "filename" query parameter, prints one line per request and
// answers 200 "OK". SIGINT or SIGTERM stops it cleanly.
//
//   vantrel-sink --port N --store DIR      (N = 0 picks a free port)

#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
    int port = 8089;
    std::filesystem::path store;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int index = 1; index + 1 < argc; index += 2) {
        const std::string option = argv[index];
        if (option == "--port") {
            options.port = std::atoi(argv[index + 1]);
        } else if (option == "--store") {
            options.store = argv[index + 1];
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.store.empty() && options.port >= 0 && options.port < 65536;
}

// The requested name made safe to store: no path separators or NUL bytes, no leading
// full stop (so nothing hidden and no "." or ".."), never empty.
std::string safeName(const std::string& requested) {
    std::string name;
    for (char c : requested) {
        name += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    }
    const size_t start = name.find_first_not_of('.');
    name = start == std::string::npos ? std::string() : name.substr(start);
    return name.empty() ? "unnamed" : name;
}

// Stores body under name in the store directory, adding ".1", ".2", ... when the name is
// taken. Returns the path written, or an empty path when the file cannot be written.
std::filesystem::path store(const std::filesystem::path& directory, const std::string& name,
                            const std::string& body) {
    static std::mutex storing;
    std::lock_guard<std::mutex> guard(storing);
    std::filesystem::path target = directory / name;
    for (int counter = 1; std::filesystem::exists(std::filesystem::symlink_status(target));
         ++counter) {
        target = directory / (name + "." + std::to_string(counter));
    }
    std::ofstream out(target, std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    return out ? target : std::filesystem::path();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: vantrel-sink --port N --store DIR   (N = 0 picks a free port)\n";
        return 2;
    }
    std::error_code ignored;
    std::filesystem::create_directories(options.store, ignored);

    // SIGINT and SIGTERM are taken by a thread that stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string name = safeName(request.get_param_value("filename"));
        const std::filesystem::path written = store(options.store, name, request.body);
        std::cout << "vantrel-sink: " << request.method << " " << request.target << " ("
                  << request.body.size() << " bytes) -> "
                  << (written.empty() ? std::string("NOT STORED") : written.string()) << std::endl;
        response.status = written.empty() ? 500 : 200;
        response.set_content(written.empty() ? "FAILED" : "OK", "text/plain");
    });

    const int port = options.port == 0
                         ? server.bind_to_any_port("127.0.0.1")
                         : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::cerr << "vantrel-sink: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    std::cout << "vantrel-sink: listening on http://127.0.0.1:" << port << "/, storing into "
              << options.store.string() << std::endl;

    std::thread stopper([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    });
    stopper.detach();
    server.listen_after_bind();
    std::cout << "vantrel-sink: stopped" << std::endl;
    return 0;
}
