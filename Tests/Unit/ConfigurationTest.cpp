// Reading the configuration file: what a document makes of the watched directories, their
// targets, the log directory and the sweep period; the messages for files that cannot be
// opened or parsed; directories that cannot be watched; and hostile XML.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "CompletionQueue.h"
#include "ForwarderService.h"
#include "LastError.h"
#include "TempDirectory.h"

namespace {

struct ExpectedTarget {
    std::string url;
    std::string matchText;
    bool mustContain;
};

struct ExpectedDirectory {
    std::string path;
    std::string errorPath;
    std::vector<ExpectedTarget> targets;
};

// One document and what reading it must give; "@" stands for the temporary directory.
struct ConfigurationCase {
    const char* name;
    std::string xml;
    std::vector<ExpectedDirectory> directories;
    std::string logDirectory;
    uint32_t sweepPeriod;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A forwarder with its completion queue, reading configuration files from a temporary
// directory that holds the watched folders "in" and "out".
class ConfigurationTest : public testing::Test {
protected:
    void SetUp() override {
        temp.makeDirectory("in");
        temp.makeDirectory("out");
        makeService();
    }

    void makeService() {
        service.reset();
        service = std::make_unique<ForwarderService>();
        service->completionPort = platform::CompletionQueue::Create();
        ASSERT_NE(nullptr, service->completionPort);
    }

    std::string at(const std::string& text) const { return replaceAll(text, "@", temp.path()); }

    // Writes the document as vantrel.xml, reads it, and returns the result; the standard
    // error written meanwhile lands in errors.
    int readDocument(const std::string& bytes) {
        configPath = temp.writeFile("vantrel.xml", bytes);
        return readFile(configPath);
    }

    int readFile(const std::string& path) {
        testing::internal::CaptureStderr();
        const int result = service->readConfiguration(TesselString(path.c_str()));
        errors = testing::internal::GetCapturedStderr();
        return result;
    }

    std::vector<WatchedDirectory*> listed() {
        std::vector<WatchedDirectory*> records;
        for (TList<WatchedDirectory*>::Iterator each(service->directories); each.more();
             each.advance()) {
            records.push_back(each.iterator());
        }
        return records;
    }

    void expectNothingApplied() {
        EXPECT_EQ(0, service->directories.count);
        EXPECT_STREQ("", service->logDirectory.text());
        EXPECT_EQ(0u, service->sweepPeriod);
    }

    TempDirectory temp;
    std::unique_ptr<ForwarderService> service;
    std::string configPath;
    std::string errors;
};

std::vector<SubmitTarget*> targetsOf(WatchedDirectory& directory) {
    std::vector<SubmitTarget*> targets;
    for (TList<SubmitTarget>::Iterator each(directory.targets); each.more(); each.advance()) {
        targets.push_back(&each.iterator());
    }
    return targets;
}

const char* const twoHours = "7200000";

TEST_F(ConfigurationTest, DocumentsGiveDirectoriesTargetsLogDirectoryAndPeriod) {
    const std::vector<ConfigurationCase> cases = {
        {"full example, root name ignored",
         "<anything><vantrel-path>"
         "<directory path='@/in' error-path='@/logs' url='http://127.0.0.1:9/a' on-success='OK'>"
         "<submit url='http://127.0.0.1:9/b' on-error='FAILED'/></directory>"
         "<d path='@/out/'/></vantrel-path>"
         "<vantrel-logfile path='@/logs'/><vantrel-timeout seconds='90'/></anything>",
         {{"@/in/",
           "@/logs/",
           {{"http://127.0.0.1:9/a", "OK", true}, {"http://127.0.0.1:9/b", "FAILED", false}}},
          {"@/out/", "/", {}}},
         "@/logs/",
         90000},
        {"second vantrel-path and directories outside it ignored",
         "<c><directory path='@/out'/><vantrel-path><x path='@/in'/></vantrel-path>"
         "<vantrel-path><x path='@/out'/></vantrel-path>"
         "<vantrel-logfile path='@/first'/><vantrel-logfile path='@/second'/></c>",
         {{"@/in/", "/", {}}},
         "@/first/",
         7200000},
        {"names differing in case ignored",
         "<c><Vantrel-Path><d path='@/out'/></Vantrel-Path>"
         "<vantrel-path><d path='@/in' url='u'><Submit url='x'/><submit "
         "url='y'/></d></vantrel-path>"
         "<Vantrel-Logfile path='@/logs'/><vantrel-timeout Seconds='5'/></c>",
         {{"@/in/", "/", {{"u", "", true}, {"y", "", true}}}},
         "/",
         7200000},
        {"values trimmed of blanks, tabs and line ends",
         "<c><vantrel-path><d path='\n\t  @/in \r\n' error-path=' @/logs\t' url='  u  '/>"
         "</vantrel-path><vantrel-logfile path=' \t@/logs/ \n'/><vantrel-timeout seconds=' 42 "
         "'/></c>",
         {{"@/in/", "@/logs/", {{"u", "", true}}}},
         "@/logs/",
         42000},
        {"own url and two submits give three targets in order",
         "<c><vantrel-path><d path='@/in' url='first'>"
         "<submit url='second' on-success='yes'/><other url='no'/><submit url='third'/>"
         "</d></vantrel-path></c>",
         {{"@/in/", "/", {{"first", "", true}, {"second", "yes", true}, {"third", "", true}}}},
         "/",
         7200000},
        {"on-success wins over on-error; empty checks",
         "<c><vantrel-path><d path='@/in' url='a' on-error='bad' on-success='good'>"
         "<submit url='b' on-error=''/><submit url='c' on-success=''/></d></vantrel-path></c>",
         {{"@/in/", "/", {{"a", "good", true}, {"b", "", false}, {"c", "", true}}}},
         "/",
         7200000},
        {"submit without url, empty own url, checks without own url",
         "<c><vantrel-path><d path='@/in' url=''><submit on-error='E'/></d>"
         "<d path='@/out' on-success='OK'/></vantrel-path></c>",
         {{"@/in/", "/", {{"", "", true}, {"", "E", false}}}, {"@/out/", "/", {}}},
         "/",
         7200000},
        {"only element children count; deeper submits ignored",
         "<c><vantrel-path>text<!-- comment --><?pi x?>"
         "<d path='@/in'><group><submit url='deep'/></group></d></vantrel-path></c>",
         {{"@/in/", "/", {}}},
         "/",
         7200000},
    };
    for (const ConfigurationCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeService();
        ASSERT_EQ(0, readDocument(at(testCase.xml)));
        EXPECT_EQ("", errors);
        const std::vector<WatchedDirectory*> records = listed();
        ASSERT_EQ(testCase.directories.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const ExpectedDirectory& expected = testCase.directories[i];
            EXPECT_EQ(at(expected.path), records[i]->path.text());
            EXPECT_EQ(at(expected.errorPath), records[i]->errorPath.text());
            EXPECT_NE(platform::invalidDirectoryHandle, records[i]->directoryHandle);
            const std::vector<SubmitTarget*> targets = targetsOf(*records[i]);
            ASSERT_EQ(expected.targets.size(), targets.size());
            for (size_t t = 0; t < targets.size(); ++t) {
                EXPECT_EQ(expected.targets[t].url, targets[t]->url.text());
                EXPECT_EQ(expected.targets[t].matchText, targets[t]->matchText.text());
                EXPECT_EQ(expected.targets[t].mustContain, targets[t]->mustContain);
            }
        }
        EXPECT_EQ(at(testCase.logDirectory), service->logDirectory.text());
        EXPECT_EQ(testCase.sweepPeriod, service->sweepPeriod);
    }
}

TEST_F(ConfigurationTest, SweepPeriodFollowsTheAtoiRuleInWrappingArithmetic) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"90", 90000u},          {"15min", 15000u},
        {"abc", 7200000u},       {"0", 7200000u},
        {"", 7200000u},          {"+7", 7000u},
        {"-1", 4294966296u},     {"4294968", 704u},
        {"536870912", 7200000u}, {"99999999999", 4294966296u},
    };
    for (const auto& [seconds, period] : cases) {
        SCOPED_TRACE(seconds);
        makeService();
        ASSERT_EQ(0, readDocument("<c><vantrel-timeout seconds='" + seconds + "'/></c>"));
        EXPECT_EQ(period, service->sweepPeriod);
    }
    makeService();
    ASSERT_EQ(0, readDocument("<c/>"));
    EXPECT_EQ(7200000u, service->sweepPeriod);
    EXPECT_STREQ("/", service->logDirectory.text());
    EXPECT_EQ(0, service->directories.count);
}

TEST_F(ConfigurationTest, MissingFileGivesOneLineAndAppliesNothing) {
    const std::string missing = temp / "missing.xml";
    EXPECT_EQ(-1, readFile(missing));
    EXPECT_EQ("Unable to open the config file " + missing + ".\n", errors);
    expectNothingApplied();
}

TEST_F(ConfigurationTest, ConfigurationThatIsNoRegularFileCannotBeOpened) {
    // A FIFO would hang the start and a device would never end: both are refused at once.
    const std::string fifo = temp / "fifo.xml";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {temp / "in", fifo, std::string("/dev/zero")}) {
        makeService();
        EXPECT_EQ(-1, readFile(path)) << path;
        EXPECT_EQ("Unable to open the config file " + path + ".\n", errors);
        expectNothingApplied();
    }
}

TEST_F(ConfigurationTest, ConfigurationReachedThroughASymbolicLinkIsRead) {
    const std::string real = temp.writeFile("real.xml", "<c><vantrel-timeout seconds=\"5\"/></c>");
    const std::string link = temp / "link.xml";
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    EXPECT_EQ(0, readFile(link));
    EXPECT_EQ(5000u, service->sweepPeriod);
}

TEST_F(ConfigurationTest, EmptyFileGivesTheTwoParseErrorLines) {
    EXPECT_EQ(-1, readDocument(""));
    EXPECT_EQ("Unable to parse the config file " + configPath +
                  ".\nDocument is empty.  Line 1, Column 1.\n",
              errors);
    expectNothingApplied();
}

TEST_F(ConfigurationTest, MalformedFileGivesTheTwoParseErrorLinesAndAppliesNothing) {
    const std::vector<std::string> documents = {
        "<c><vantrel-path><d path='@/in'/></vantrel-path><vantrel-timeout seconds='5'/><a></b></c>",
        "<c/><second/>",
        "  <!-- no root element -->  ",
        "<c attribute='unclosed></c>",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        makeService();
        EXPECT_EQ(-1, readDocument(at(document)));
        const std::string firstLine = "Unable to parse the config file " + configPath + ".\n";
        ASSERT_EQ(firstLine, errors.substr(0, firstLine.size()));
        const std::string secondLine = errors.substr(firstLine.size());
        EXPECT_TRUE(
            std::regex_match(secondLine, std::regex("[^\n]+\\.  Line 1, Column [0-9]+\\.\n")))
            << secondLine;
        expectNothingApplied();
    }
}

TEST_F(ConfigurationTest, LineEndsOfAnyKindAreCountedAsAnEditorCountsThem) {
    for (const std::string& lineEnd : {std::string("\r\n"), std::string("\r"), std::string("\n")}) {
        SCOPED_TRACE(testing::PrintToString(lineEnd));
        makeService();
        EXPECT_EQ(-1,
                  readDocument("<c>" + lineEnd + "<vantrel-path>" + lineEnd + "</c>" + lineEnd));
        EXPECT_NE(std::string::npos, errors.find(".  Line 3, Column ")) << errors;

        makeService();
        ASSERT_EQ(0,
                  readDocument(at("<c>" + lineEnd + "<vantrel-path><d" + lineEnd + "path='@/in'" +
                                  lineEnd + "/></vantrel-path>" + lineEnd + "</c>" + lineEnd)));
        ASSERT_EQ(1, service->directories.count);
        EXPECT_EQ(at("@/in/"), service->directories.head->value->path.text());
    }
}

TEST_F(ConfigurationTest, MissingDirectoryIsReportedAndTheNextOneIsStillWatched) {
    ASSERT_EQ(0, readDocument(at("<c><vantrel-path><d path='@/missing' url='u'/>"
                                 "<d path='@/in'/></vantrel-path></c>")));
    EXPECT_EQ(at("Unable to open directory @/missing/ for monitoring.\n") +
                  platform::errorText(ENOENT) + "\n",
              errors);
    ASSERT_EQ(1, service->directories.count);
    EXPECT_EQ(at("@/in/"), service->directories.head->value->path.text());
}

TEST_F(ConfigurationTest, DirectoryWithoutPathIsRefusedAndNeverWatchesTheRoot) {
    ASSERT_EQ(0, readDocument(at("<c><vantrel-path><d url='u'/><d path=''/><d path=' \t\n'/>"
                                 "<d path='@/in'/></vantrel-path></c>")));
    const std::string refusal = "Ignoring a directory element without a path.\n";
    EXPECT_EQ(refusal + refusal + refusal, errors);
    ASSERT_EQ(1, service->directories.count);
    EXPECT_EQ(at("@/in/"), service->directories.head->value->path.text());
}

TEST_F(ConfigurationTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
    // If any of these were loaded, a directory would appear with the secret as its URL.
    temp.writeFile("secret.xml", at("<d path='@/in' url='http://TOPSECRET/'/>"));
    temp.writeFile("secret.dtd",
                   "<!ATTLIST d url CDATA 'http://TOPSECRET/'>\n"
                   "<!ENTITY inject '<d path=\"/\" url=\"http://TOPSECRET/\"/>'>");
    const std::vector<std::string> documents = {
        "<!DOCTYPE c [<!ENTITY x SYSTEM 'file://@/secret.xml'>]>"
        "<c><vantrel-path>&x;<d path='@/out'/></vantrel-path></c>",
        "<!DOCTYPE c [<!ENTITY x SYSTEM '@/secret.xml'>]>"
        "<c><vantrel-path><d path='@/out' url='&x;'/></vantrel-path></c>",
        "<!DOCTYPE c SYSTEM 'file://@/secret.dtd'>"
        "<c><vantrel-path><d path='@/out'/></vantrel-path></c>",
        "<!DOCTYPE c [<!ENTITY % p SYSTEM 'file://@/secret.dtd'> %p;]>"
        "<c><vantrel-path><d path='@/out'/></vantrel-path></c>",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        makeService();
        const int result = readDocument(at(document));
        EXPECT_EQ(std::string::npos, errors.find("TOPSECRET"));
        for (WatchedDirectory* record : listed()) {
            EXPECT_EQ(at("@/out/"), record->path.text());
            for (SubmitTarget* target : targetsOf(*record)) {
                EXPECT_EQ(std::string::npos, std::string(target->url.text()).find("TOPSECRET"));
            }
        }
        if (result != 0) {
            EXPECT_EQ(0, errors.find("Unable to parse the config file ")) << errors;
        }
    }
}

TEST_F(ConfigurationTest, BillionLaughsEndsWithAnErrorOrAModestResult) {
    std::string document = "<?xml version='1.0'?><!DOCTYPE c [<!ENTITY l0 'lol'>";
    for (int level = 1; level <= 9; ++level) {
        document += "<!ENTITY l" + std::to_string(level) + " '";
        for (int copy = 0; copy < 10; ++copy) {
            document += "&l" + std::to_string(level - 1) + ";";
        }
        document += "'>";
    }
    document += "]><c><vantrel-path><d path='@/in' url='&l9;'>&l9;</d></vantrel-path></c>";
    const int result = readDocument(at(document));
    if (result == 0) {
        for (WatchedDirectory* record : listed()) {
            for (SubmitTarget* target : targetsOf(*record)) {
                EXPECT_LT(target->url.length(), 1 << 20);
            }
        }
    } else {
        EXPECT_EQ(0, errors.find("Unable to parse the config file ")) << errors;
    }
}

TEST_F(ConfigurationTest, LargeFileIsReadWhole) {
    std::string document = "<c><vantrel-path>";
    const std::string padding = "<!--" + std::string(1020, 'p') + "-->\n";
    while (document.size() < 50u * 1024 * 1024) {
        document += padding;
    }
    document += at("<d path='@/in'/></vantrel-path><vantrel-timeout seconds='3'/></c>");
    ASSERT_EQ(0, readDocument(document));
    EXPECT_EQ(1, service->directories.count);
    EXPECT_EQ(3000u, service->sweepPeriod);
}

TEST_F(ConfigurationTest, ShippedExampleReadsAsDocumented) {
    temp.makeDirectory("inbox");
    temp.makeDirectory("orders");
    const std::string example =
        readWholeFile(std::string(VANTREL_SOURCE_DIR) + "/examples/vantrel.xml");
    ASSERT_FALSE(example.empty());
    ASSERT_EQ(0, readDocument(replaceAll(example, "/var/spool/vantrel", temp.path())));
    EXPECT_EQ("", errors);
    const std::vector<WatchedDirectory*> records = listed();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(at("@/inbox/"), records[0]->path.text());
    EXPECT_EQ(at("@/inbox-logs/"), records[0]->errorPath.text());
    EXPECT_EQ(2u, targetsOf(*records[0]).size());
    EXPECT_EQ(at("@/orders/"), records[1]->path.text());
    EXPECT_EQ(1u, targetsOf(*records[1]).size());
    EXPECT_EQ(at("@/logs/"), service->logDirectory.text());
    EXPECT_EQ(600000u, service->sweepPeriod);
}

}  // namespace
