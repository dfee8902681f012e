// submitFile against a real HTTP server on loopback: the request on the wire, the
// transaction-log block, the console lines and the response check.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "FileSystem.h"
#include "ForwarderService.h"
#include "RecordingServer.h"
#include "TempDirectory.h"

namespace {

const std::string doneLine = "**************************** Done ****************************\n";

SubmitTarget makeTarget(const std::string& url, const std::string& matchText = "",
                        bool mustContain = true) {
    SubmitTarget target;
    target.url = TesselString(url.c_str());
    target.matchText = TesselString(matchText.c_str());
    target.mustContain = mustContain;
    return target;
}

// The log block of one submission: its opening lines, the given middle, the closing line.
std::string block(const std::string& url, const std::string& name, const std::string& middle) {
    return "****************** " + url + " ******************\nSource: " + name + "\n" + middle +
           doneLine;
}

// What one submitFile call produced.
struct Outcome {
    bool accepted = false;
    std::string log;
    std::string output;
    std::string error;
    platform::FileIdentity identity;
};

// A loopback TCP port that is bound but not listening, so every connection is refused.
class ClosedPort {
public:
    ClosedPort() {
        descriptor = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            number = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() { close(descriptor); }
    int port() const { return number; }

private:
    int descriptor = -1;
    int number = 0;
};

// A bare HTTP server for one request on loopback, for request lines that the recording
// server's parser refuses (a second '?'): it keeps the raw request and answers 200 "OK".
class OneRequestServer {
public:
    OneRequestServer() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            number = ntohs(address.sin_port);
        }
        serving = std::thread([this] { serveOne(); });
    }
    ~OneRequestServer() {
        shutdown(listener, SHUT_RDWR);  // wakes a thread still waiting in accept()
        if (serving.joinable()) serving.join();
        close(listener);
    }
    int port() const { return number; }
    // The request as received, once the thread has answered it.
    std::string request() {
        if (serving.joinable()) serving.join();
        return received;
    }

private:
    void serveOne() {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[4096];
        size_t headerEnd = std::string::npos;
        size_t bodyLength = 0;
        while (headerEnd == std::string::npos || received.size() < headerEnd + 4 + bodyLength) {
            const ssize_t count = recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<size_t>(count));
            headerEnd = received.find("\r\n\r\n");
            const size_t lengthAt = received.find("Content-Length: ");
            if (lengthAt != std::string::npos)
                bodyLength = std::stoul(received.substr(lengthAt + 16));
        }
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
        send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(connection);
    }

    int listener = -1;
    int number = 0;
    std::string received;
    std::thread serving;
};

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : variable(name) { setenv(name, value, 1); }
    ~ScopedVariable() { unsetenv(variable); }

private:
    const char* variable;
};

class SubmissionTest : public ::testing::Test {
protected:
    Outcome submit(const std::string& name, const std::string& path, const SubmitTarget& target) {
        Outcome outcome;
        std::ostringstream log;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        outcome.accepted = service.submitFile(
            TesselString(name.c_str()), TesselString(path.c_str()), target, log, &outcome.identity);
        outcome.output = testing::internal::GetCapturedStdout();
        outcome.error = testing::internal::GetCapturedStderr();
        outcome.log = log.str();
        return outcome;
    }

    // Writes name into the temporary directory with content and submits it to target.
    Outcome submitContent(const std::string& name, const std::string& content,
                          const SubmitTarget& target) {
        return submit(name, temp.writeFile(name, content), target);
    }

    TempDirectory temp;
    RecordingServer server;
    ForwarderService service;
};

TEST_F(SubmissionTest, SendsTheFileByteForByteAndLogsTheSuccess) {
    const std::string content("line 1\r\nline 2\r\n\x1A after eof\0 after nul\n", 40);
    const Outcome outcome = submitContent("a b.xml", content, makeTarget(server.url()));

    EXPECT_TRUE(outcome.accepted);
    const std::string destination = server.url() + "?filename=a+b%2Exml";
    EXPECT_EQ(outcome.log,
              block(server.url(), "a b.xml",
                    "Destination: " + destination + "\nResponse:\nOK\nSuccessful submission.\n"));
    EXPECT_EQ(outcome.output, "Sending buffer to " + destination + ".\n");
    EXPECT_EQ(outcome.error, "");

    ASSERT_EQ(server.requestCount(), 1u);
    const ReceivedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/in?filename=a+b%2Exml");
    EXPECT_EQ(request.body, content);
    EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(request.header("User-Agent"), "Korvane Vantrel");
    EXPECT_EQ(request.headers.count("Accept"), 1u);
    EXPECT_EQ(request.headers.count("Content-Type"), 1u);
    EXPECT_EQ(request.headers.count("Expect"), 0u);
    EXPECT_EQ(request.headers.count("Authorization"), 0u);
    // The two headers as the forwarder spells them.
    bool acceptSeen = false;
    bool contentTypeSeen = false;
    for (const auto& [field, value] : request.headers) {
        acceptSeen |= field == "Accept" && value == "text/*";
        contentTypeSeen |= field == "Content-type" && value == "application/xml";
    }
    EXPECT_TRUE(acceptSeen);
    EXPECT_TRUE(contentTypeSeen);

    struct stat status;
    ASSERT_EQ(lstat((temp / "a b.xml").c_str(), &status), 0);
    EXPECT_TRUE(outcome.identity.consistent);
    EXPECT_EQ(outcome.identity.inode, static_cast<uint64_t>(status.st_ino));
    EXPECT_EQ(outcome.identity.size, content.size());
}

TEST_F(SubmissionTest, SendsAnEmptyFileAsAnEmptyBody) {
    EXPECT_TRUE(submitContent("empty.xml", "", makeTarget(server.url())).accepted);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "");
    EXPECT_EQ(server.requests()[0].header("Content-Length"), "0");
}

TEST_F(SubmissionTest, StreamsALargeFileWhole) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<char>(index * 7 + index / 4096);
    }
    EXPECT_TRUE(submitContent("large.bin", content, makeTarget(server.url())).accepted);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(server.requests()[0].body == content);
}

TEST_F(SubmissionTest, AppendsTheNameAfterAnExistingQuery) {
    OneRequestServer bare;
    ASSERT_GT(bare.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(bare.port()) + "/in?x=1";
    const Outcome outcome = submitContent("x.xml", "<x/>", makeTarget(url));
    EXPECT_TRUE(outcome.accepted) << outcome.log;
    EXPECT_EQ(bare.request().rfind("POST /in?x=1?filename=x%2Exml HTTP/1.1\r\n", 0), 0u);
}

TEST_F(SubmissionTest, ChecksTheResponseText) {
    struct CheckCase {
        std::string response;
        std::string matchText;
        bool mustContain;
        bool accepted;
        std::string loggedResponse;
    };
    const CheckCase cases[] = {
        {"", "", true, true, ""},                  // no check: even an empty response passes
        {"anything", "", true, true, "anything"},  //
        {"all OK here", "OK", true, true, "all OK here"},
        {"ok", "OK", true, false, "ok"},  // case-sensitive
        {"fine", "ERROR", false, true, "fine"},
        {"an ERROR", "ERROR", false, false, "an ERROR"},
        {"anything", "", false, false, "anything"},  // an empty on-error text fails every response
        {std::string("ab\0OK", 5), "OK", true, false, "ab"},  // the text ends at its first NUL
    };
    for (const CheckCase& each : cases) {
        server.setReply(Reply{200, each.response});
        const Outcome outcome = submitContent(
            "c.xml", "<c/>", makeTarget(server.url(), each.matchText, each.mustContain));
        EXPECT_EQ(outcome.accepted, each.accepted) << each.response << " / " << each.matchText;
        EXPECT_EQ(outcome.log,
                  block(server.url(), "c.xml",
                        "Destination: " + server.url() + "?filename=c%2Exml\nResponse:\n" +
                            each.loggedResponse + "\n" +
                            (each.accepted ? "Successful" : "Unsuccessful") + " submission.\n"));
        EXPECT_EQ(outcome.error, "");
    }
}

TEST_F(SubmissionTest, ChecksOnlyTheFirstBlockOfALongResponse) {
    server.setReply(Reply{200, std::string(100 * 1024, 'a') + "OK"});
    const Outcome outcome = submitContent("long.xml", "<l/>", makeTarget(server.url(), "OK"));
    EXPECT_FALSE(outcome.accepted);
    EXPECT_NE(outcome.log.find("Unsuccessful submission."), std::string::npos);
    EXPECT_EQ(outcome.error, "");
}

TEST_F(SubmissionTest, ReportsAStatusOutsideTwoHundreds) {
    server.setReply(Reply{404, "not here"});
    const Outcome outcome = submitContent("d.xml", "<d/>", makeTarget(server.url()));
    EXPECT_FALSE(outcome.accepted);
    const std::string destination = server.url() + "?filename=d%2Exml";
    EXPECT_EQ(outcome.log, block(server.url(), "d.xml",
                                 "Destination: " + destination + "\nHTTP Response Code: 404.\n"));
    EXPECT_EQ(outcome.output, "Sending buffer to " + destination + ".\n");
    EXPECT_EQ(outcome.error, "HTTP Response Code: 404.\n");
}

TEST_F(SubmissionTest, ReportsAnUnreachableServer) {
    const ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/in";
    const Outcome outcome = submitContent("e.xml", "<e/>", makeTarget(url));

    EXPECT_FALSE(outcome.accepted);
    const std::string destination = url + "?filename=e%2Exml";
    const std::string head = block(url, "e.xml", "Destination: " + destination + "\n");
    const std::string opening = head.substr(0, head.size() - doneLine.size());
    ASSERT_EQ(outcome.log.substr(0, opening.size()), opening);
    const std::string errorLine = outcome.log.substr(opening.size());
    EXPECT_EQ(errorLine.rfind("Error in submission: ", 0), 0u);
    EXPECT_EQ(errorLine.substr(errorLine.size() - doneLine.size() - 1), "\n" + doneLine);
    EXPECT_EQ(outcome.output, "Sending buffer to " + destination + ".\n");
    EXPECT_EQ(outcome.error + doneLine, errorLine);
}

TEST_F(SubmissionTest, SendsNothingForAFileThatCannotBeOpened) {
    const std::string secret = temp.writeFile("secret", "do not send");
    ASSERT_EQ(symlink(secret.c_str(), (temp / "link.xml").c_str()), 0);
    ASSERT_EQ(mkfifo((temp / "fifo.xml").c_str(), 0600), 0);
    temp.makeDirectory("folder.xml");
    for (const std::string name : {"missing.xml", "link.xml", "fifo.xml", "folder.xml"}) {
        const Outcome result = submit(name, temp / name, makeTarget(server.url()));
        EXPECT_FALSE(result.accepted) << name;
        EXPECT_EQ(result.log, block(server.url(), name,
                                    "Unable to open file " + (temp / name) + " for reading.\n"))
            << name;
        EXPECT_EQ(result.output, "") << name;
        EXPECT_EQ(result.error, "") << name;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SubmissionTest, RefusesAUrlThatIsNotHttp) {
    const std::string secret = temp.writeFile("secret.txt", "local secret");
    const std::string urls[] = {"file://" + secret, "ftp://127.0.0.1/in", "127.0.0.1/in",
                                "http://bad host/in"};
    for (const std::string& url : urls) {
        const Outcome outcome = submitContent("f.xml", "<f/>", makeTarget(url));
        EXPECT_FALSE(outcome.accepted) << url;
        EXPECT_EQ(outcome.output, "") << url;
        EXPECT_EQ(outcome.error.rfind("Error in submission: ", 0), 0u) << url;
        EXPECT_EQ(outcome.log.find("local secret"), std::string::npos) << url;
        EXPECT_NE(outcome.log.find("\nError in submission: "), std::string::npos) << url;
    }
}

TEST_F(SubmissionTest, NeitherShowsNorSendsAPasswordInTheUrl) {
    server.setReply(Reply{404, ""});
    const std::string url =
        "http://agent:s3cr3t@127.0.0.1:" + std::to_string(server.port()) + "/in";
    const std::string shown = "http://agent:***@127.0.0.1:" + std::to_string(server.port()) + "/in";
    const Outcome outcome = submitContent("g.xml", "<g/>", makeTarget(url));

    EXPECT_EQ(outcome.log,
              block(shown, "g.xml",
                    "Destination: " + shown + "?filename=g%2Exml\nHTTP Response Code: 404.\n"));
    EXPECT_EQ(outcome.output, "Sending buffer to " + shown + "?filename=g%2Exml.\n");
    for (const std::string& text : {outcome.log, outcome.output, outcome.error}) {
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    }
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].headers.count("Authorization"), 0u);
}

TEST_F(SubmissionTest, NeverSpeaksPlainHttpToAnHttpsUrl) {
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/in";
    const Outcome outcome = submitContent("h.xml", "clear text body", makeTarget(url));
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.error.rfind("Error in submission: ", 0), 0u);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SubmissionTest, RefusesAnUnverifiedCertificate) {
    std::string output;
    std::string error;
    const std::string key = temp / "key.pem";
    const std::string certificate = temp / "cert.pem";
    ASSERT_EQ(runToEnd("/usr/bin/openssl",
                       {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                        "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", certificate},
                       output, error),
              0)
        << error;
    httplib::SSLServer tlsServer(certificate.c_str(), key.c_str());
    ASSERT_TRUE(tlsServer.is_valid());
    std::atomic<int> bodiesReceived{0};
    tlsServer.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++bodiesReceived;
        response.set_content("OK", "text/plain");
    });
    const int port = tlsServer.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { tlsServer.listen_after_bind(); });
    ASSERT_TRUE(eventually([&] { return tlsServer.is_running(); }));

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/in";
    const Outcome outcome = submitContent("t.xml", "secret body", makeTarget(url));
    tlsServer.stop();
    serving.join();

    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.error.rfind("Error in submission: ", 0), 0u);
    EXPECT_NE(outcome.error.find("certificate"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.log.find("\nError in submission: "), std::string::npos);
    EXPECT_EQ(bodiesReceived.load(), 0);
}

TEST_F(SubmissionTest, GivesUpOnAStalledServer) {
    const ScopedVariable shortTimeout("VANTREL_HTTP_TIMEOUT", "1");
    server.setHandler([](const ReceivedRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // a server that stalls
        return Reply{};
    });
    const Outcome outcome = submitContent("s.xml", "<s/>", makeTarget(server.url()));
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.error.rfind("Error in submission: ", 0), 0u);
    EXPECT_EQ(outcome.log.find("Successful submission."), std::string::npos);
}

TEST_F(SubmissionTest, MarksAFileChangedWhileItWasSent) {
    const std::string path = temp.writeFile("r.xml", "first version");
    server.setHandler([&](const ReceivedRequest&) {
        temp.writeFile("r.xml", "second, longer version");
        return Reply{};
    });
    const Outcome outcome = submit("r.xml", path, makeTarget(server.url()));
    EXPECT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.identity.consistent);
    EXPECT_FALSE(platform::deleteIfUnchanged(path, outcome.identity));
    EXPECT_TRUE(fileExists(path));
}

}  // namespace
