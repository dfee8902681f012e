// Hostile input through the real `vantrel -debug` process: file names of every byte
// value, names as long as the system allows, special files dropped into an inbox,
// configurations built to read local files, exhaust memory or overflow the stack, and an
// https target whose certificate nobody vouches for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ForwarderProcess.h"
#include "RecordingServer.h"
#include "TempDirectory.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The longest name a Linux file system takes.
constexpr size_t longestName = 255;
// "MM.DD.YYYY.HH.MM.SS-" before the name and ".txt" after it in a log file's name.
constexpr size_t logNameExtra = 20 + 4;

// The query encoding of a name: digits, letters and '_' kept, blank as '+', every other
// byte as %XX with upper-case digits. Written here from the rule, independent of the code.
std::string encoded(const std::string& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : name) {
        if (isalnum(byte) || byte == '_') {
            text += static_cast<char>(byte);
        } else if (byte == ' ') {
            text += '+';
        } else {
            text += '%';
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
    }
    return text;
}

// Text as the transaction log stores it: every line feed becomes carriage return + line feed.
std::string asLogged(const std::string& text) {
    std::string stored;
    for (char c : text) stored += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return stored;
}

// The content each named file is written with, so bodies can be matched to names.
std::string contentOf(const std::string& name) { return "<file>" + encoded(name) + "</file>"; }

class HostileInputTest : public ::testing::Test {
protected:
    // Starts vantrel on a configuration document; does not wait for anything.
    std::unique_ptr<ChildProcess> launch(const std::string& document,
                                         const std::string& fileName = "vantrel.xml") {
        return launchForwarder(root.writeFile(fileName, document), httpTimeout);
    }

    // Starts vantrel watching the given directory elements; returns once the first sweep began.
    std::unique_ptr<ChildProcess> start(const std::string& directories, int sweepSeconds = 1) {
        const std::string configuration =
            root.writeFile("vantrel.xml", configurationDocument(directories, logs, sweepSeconds));
        return startForwarder(configuration, httpTimeout);
    }

    std::string directory(const std::string& name, const std::string& url) {
        return "<directory path=\"" + root.makeDirectory(name) + "\" url=\"" + url + "\"/>";
    }

    void stop(ChildProcess& child) { stopForwarder(child); }

    void drop(const std::string& inbox, const std::string& name, const std::string& bytes) {
        dropFile(root, inbox, name, bytes);
    }

    std::string logsOf(const std::string& name) const { return transactionLogsOf(logs, name); }

    const std::map<std::string, std::string> httpTimeout{{"VANTREL_HTTP_TIMEOUT", "5"}};
    TempDirectory root;
    const std::string logs = root.makeDirectory("logs");
    RecordingServer server;
};

// Names with every byte value 0x01-0xFF but '/', one byte per name and all in one name,
// names of 255 bytes, names with blanks and '%'.
std::vector<std::string> hostileNames() {
    std::vector<std::string> names;
    std::string everyByte;
    for (int byte = 1; byte <= 0xFF; ++byte) {
        if (byte == '/') continue;
        everyByte += static_cast<char>(byte);
        names.push_back("b" + std::string(1, static_cast<char>(byte)) + ".x");
    }
    names.push_back(everyByte);  // 254 bytes
    names.push_back(std::string(longestName, 'L'));
    names.push_back(std::string(longestName - 4, '\xE9') + " %2F");
    for (const char* name : {"50% off.xml", " leading blank", "trailing blank ", "%41%",
                             "+plus+ and %%", "a b_c.xml", "%", " "}) {
        names.push_back(name);
    }
    return names;
}

TEST_F(HostileInputTest, EveryNameIsSentWithItsExactBytesLoggedAndDeleted) {
    const std::vector<std::string> names = hostileNames();
    // One inbox filled before the start (found by the sweep), one after (by notification).
    const std::string swept = directory("swept", server.url("/swept"));
    root.makeDirectory("noticed");
    for (const std::string& name : names) drop("swept", name, contentOf(name));
    auto vantrel = start(swept + directory("noticed", server.url("/noticed")), 3600);
    for (const std::string& name : names) drop("noticed", name, contentOf(name));

    ASSERT_TRUE(server.waitForRequests(2 * names.size(), 60s))
        << server.requestCount() << " of " << 2 * names.size();
    std::set<std::string> expected;
    for (const char* path : {"/swept", "/noticed"}) {
        for (const std::string& name : names) {
            expected.insert(std::string(path) + "?filename=" + encoded(name));
        }
    }
    std::set<std::string> received;
    for (const ReceivedRequest& request : server.requests()) {
        received.insert(request.target);
        const std::string sent = request.target.substr(request.target.find('=') + 1);
        EXPECT_EQ(request.body, "<file>" + sent + "</file>") << request.target;
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(server.requestCount(), 2 * names.size()) << "a name was sent twice";

    for (const std::string& name : names) {
        for (const char* inbox : {"swept/", "noticed/"}) {
            EXPECT_TRUE(eventually([&] { return !fileExists(root / inbox + name); }, 10s))
                << "not deleted: " << encoded(name);
        }
        const std::string log = logsOf(name);
        if (name.size() + logNameExtra > longestName) {
            EXPECT_EQ(log, "") << encoded(name);  // its log name cannot exist: not logged
        } else {
            EXPECT_NE(log.find(asLogged("Source: " + name + "\n")), std::string::npos)
                << encoded(name);
            EXPECT_NE(log.find("Successful submission."), std::string::npos) << encoded(name);
        }
    }
    stop(*vantrel);
}

// A Unix socket bound at path; the socket file stays after the descriptor is closed.
void bindSocket(const std::string& path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(listener);
}

TEST_F(HostileInputTest, LinksFifosAndSocketsAreNeverSentNorFollowed) {
    const std::string secretDirectory = root.makeDirectory("outside/folder");
    const std::string secret = root.writeFile("outside/secret.txt", "secret content");
    root.writeFile("outside/folder/inner.xml", "inner");
    struct stat before {};
    ASSERT_EQ(stat(secret.c_str(), &before), 0);
    const std::string inbox = directory("inbox", server.url());
    // Placed before the start (the sweep meets them) and moved in after (notifications).
    auto place = [&](const std::string& prefix, const std::string& folder) {
        fs::create_symlink(secret, root / folder + "/" + prefix + "link.xml");
        fs::create_symlink(secretDirectory, root / folder + "/" + prefix + "dirlink");
        fs::create_symlink(root / "nowhere", root / folder + "/" + prefix + "dangling.xml");
        ASSERT_EQ(mkfifo((root / folder + "/" + prefix + "pipe.xml").c_str(), 0600), 0);
        bindSocket(root / folder + "/" + prefix + "s.sock");
    };
    place("early-", "inbox");
    auto vantrel = start(inbox);
    root.makeDirectory("staging");
    place("late-", "staging");
    for (const auto& entry : fs::directory_iterator(root / "staging")) {
        fs::rename(entry.path(), root / "inbox" / entry.path().filename());
    }
    drop("inbox", "regular.xml", "<regular/>");

    ASSERT_TRUE(server.waitForRequests(1, 10s)) << vantrel->standardError();
    // Three more sweeps meet every special file again.
    const int sweeps = vantrel->countInOutput(sweepLine);
    ASSERT_TRUE(eventually([&] { return vantrel->countInOutput(sweepLine) >= sweeps + 3; }, 10s));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().target, "/in?filename=regular%2Exml");
    for (const char* prefix : {"early-", "late-"}) {
        for (const char* name : {"link.xml", "dirlink", "dangling.xml", "pipe.xml", "s.sock"}) {
            EXPECT_TRUE(fileExists(root / "inbox/" + prefix + name)) << prefix << name;
        }
    }
    struct stat after {};
    ASSERT_EQ(stat(secret.c_str(), &after), 0);
    EXPECT_EQ(readWholeFile(secret), "secret content");
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(readWholeFile(root / "outside/folder/inner.xml"), "inner");
    stop(*vantrel);
}

// A configuration document with a name for the failure messages.
struct HostileConfiguration {
    const char* name;
    std::string document;
};

// Documents that try to read a local file through an entity, expand entities without end,
// weigh 50 MiB, or nest deeper than any stack should follow. "@" stands for the test's folder.
std::vector<HostileConfiguration> hostileConfigurations() {
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE c [<!ENTITY l0 'lol'>";
    for (int level = 1; level <= 12; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " '";
        for (int copy = 0; copy < 10; ++copy) laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "'>";
    }
    std::string large = "<c><vantrel-path>";
    const std::string padding = "<!--" + std::string(1020, 'p') + "-->\n";
    while (large.size() < 50u * 1024 * 1024) large += padding;
    std::string nested;
    for (int level = 0; level < 200000; ++level) nested += "<n>";
    return {
        {"external entity in content",
         "<!DOCTYPE c [<!ENTITY x SYSTEM 'file://@/secret.xml'>]>"
         "<c><vantrel-path>&x;</vantrel-path></c>"},
        {"external entity in an attribute",
         "<!DOCTYPE c [<!ENTITY x SYSTEM '@/secret.txt'>]>"
         "<c><vantrel-path><d path='@/inbox' url='&x;'/></vantrel-path></c>"},
        {"external DTD",
         "<!DOCTYPE c SYSTEM 'file://@/secret.dtd'>"
         "<c><vantrel-path><d path='@/inbox'/></vantrel-path></c>"},
        {"external parameter entity",
         "<!DOCTYPE c [<!ENTITY % p SYSTEM 'file://@/secret.dtd'> %p;]>"
         "<c><vantrel-path><d path='@/inbox'/></vantrel-path></c>"},
        {"billion laughs in content",
         laughs + "]><c><vantrel-path><d path='@/inbox'>&l12;</d></vantrel-path></c>"},
        {"billion laughs in an attribute",
         laughs + "]><c><vantrel-path><d path='@/inbox' url='&l12;'/></vantrel-path></c>"},
        {"50 MiB of comments", large + "<d path='@/inbox'/></vantrel-path></c>"},
        {"50 MiB attribute",
         "<c><vantrel-path><d path='@/inbox' url='" + std::string(50u << 20, 'u') +
             "'/></vantrel-path></c>"},
        {"200000 nested elements", "<c>" + nested + "</c>"},
        {"nesting without end", "<c><vantrel-path><d path='@/inbox'>" + nested},
    };
}

std::string replaceAt(std::string text, const std::string& folder) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, folder);
    }
    return text;
}

TEST_F(HostileInputTest, HostileConfigurationsGiveAMessageOrANormalStart) {
    // Were any of these read, the bait in the inbox would be sent to the server.
    const std::string leakedUrl = server.url("/TOPSECRET");
    root.writeFile("secret.txt", leakedUrl);
    root.writeFile("secret.xml", "<d path='" + root.path() + "/inbox' url='" + leakedUrl + "'/>");
    // A loaded DTD would give the directory element a url by default.
    root.writeFile("secret.dtd", "<!ATTLIST d url CDATA '" + leakedUrl + "'>");
    root.makeDirectory("inbox");
    for (const HostileConfiguration& hostile : hostileConfigurations()) {
        SCOPED_TRACE(hostile.name);
        root.writeFile("inbox/bait.xml", "bait");
        auto vantrel = launch(replaceAt(hostile.document, root.path()));
        bool ended = false;
        int status = -1;
        ASSERT_TRUE(eventually(
            [&] {
                ended = vantrel->waitForExit(status, 0ms);
                return ended || vantrel->standardOutput().find(sweepLine) != std::string::npos;
            },
            30s))
            << "neither a message nor a start: hung";
        if (ended) {
            EXPECT_LT(status, 128) << "ended by signal " << status - 128;
            EXPECT_EQ(vantrel->standardError().rfind("Unable to parse the config file ", 0), 0u)
                << vantrel->standardError().substr(0, 500);
        } else {
            stop(*vantrel);
        }
        EXPECT_EQ(vantrel->standardError().find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(vantrel->standardOutput().find("TOPSECRET"), std::string::npos);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// A TLS server on loopback with a self-signed certificate, counting the bodies it got.
class UntrustedTlsServer {
public:
    explicit UntrustedTlsServer(const TempDirectory& folder)
        : key(folder / "key.pem"), certificate(folder / "cert.pem") {
        std::string output;
        std::string error;
        const int made = runToEnd("/usr/bin/openssl",
                                  {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key,
                                   "-out", certificate},
                                  output, error);
        if (made != 0) throw std::runtime_error("openssl req failed: " + error);
        server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
        server->Post(".*", [this](const httplib::Request&, httplib::Response& response) {
            ++bodies;
            response.set_content("OK", "text/plain");
        });
        port = server->bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server->listen_after_bind(); });
        eventually([this] { return server->is_running(); });
    }
    ~UntrustedTlsServer() {
        server->stop();
        serving.join();
    }

    std::string key;
    std::string certificate;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread serving;
    int port = 0;
    std::atomic<int> bodies{0};
};

TEST_F(HostileInputTest, HttpsTargetsAreNeverServedInTheClearNorUnverified) {
    UntrustedTlsServer tls(root);
    ASSERT_GT(tls.port, 0);
    const std::string untrusted = "https://127.0.0.1:" + std::to_string(tls.port) + "/in";
    // An https URL that leads to a plain HTTP server: speaking HTTP to it would deliver.
    const std::string plain = "https://127.0.0.1:" + std::to_string(server.port()) + "/in";
    auto vantrel = start(directory("untrusted", untrusted) + directory("plain", plain));
    drop("untrusted", "u.xml", "<untrusted/>");
    drop("plain", "p.xml", "<plain/>");

    ASSERT_TRUE(eventually([&] { return vantrel->countInOutput(sweepLine) >= 3; }, 20s));
    EXPECT_TRUE(vantrel->waitForError("Error in submission: ", 1s));
    EXPECT_EQ(tls.bodies.load(), 0);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(readWholeFile(root / "untrusted/u.xml"), "<untrusted/>");
    EXPECT_EQ(readWholeFile(root / "plain/p.xml"), "<plain/>");
    const std::string log = logsOf("u.xml");
    EXPECT_NE(log.find("Error in submission: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Successful submission."), std::string::npos) << log;
    stop(*vantrel);
}

}  // namespace
