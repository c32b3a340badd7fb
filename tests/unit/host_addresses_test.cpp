// Host name and local addresses: the address lines of "ip address" and "/sbin/ifconfig", the
// fall-back from one program to the other played by scripts of the test, the resolution of a
// name, and the answers of the two exports with their cuts and log lines.
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/LogUnit.h"
#include "sources/MultiSource.h"
#include "sources/QV_HostAddresses.h"
#include "unit/log_test_support.h"

namespace {

using logtest::TempDir;

TEST(HostAddresses, AddressLinesOfTheTwoPrograms) {
    struct Case {
        const char* what;
        std::string output;
        TAddressList addresses;
    };
    const Case cases[] = {
        {"ip: a global address", "    inet 192.168.1.5/24 brd 192.168.1.255 scope global eth0\n", {"192.168.1.5"}},
        {"ip: the loopback address", "    inet 127.0.0.1/8 scope host lo\n", {}},
        {"ip: an inet6 line", "    inet6 fe80::1/64 scope link\n", {}},
        {"ifconfig of old", "          inet addr:10.0.0.7  Bcast:10.0.0.255  Mask:255.255.255.0\n", {"10.0.0.7"}},
        {"ifconfig of now", "        inet 192.0.2.2  netmask 255.255.255.0  broadcast 192.0.2.255\n", {"192.0.2.2"}},
        {"an address at the line's end", "inet 10.1.2.3", {"10.1.2.3"}},
        {"CR LF lines and tabs", "\tinet 10.0.0.1/8\r\n\tinet 10.0.0.2/8\r\n", {"10.0.0.1", "10.0.0.2"}},
        {"other loopback addresses and 0.0.0.0 stay", "inet 127.0.1.1/8\ninet 0.0.0.0\n", {"127.0.1.1", "0.0.0.0"}},
        {"no address on the line", "inet \ninet none\n", {}},
        {"other lines", "1: lo: <LOOPBACK,UP>\n    link/ether 02:fc:00:00:00:01\ninetx 1.2.3.4\n", {}},
        {"a whole listing, in order",
         "1: lo: <LOOPBACK>\n    inet 127.0.0.1/8 scope host lo\n    inet6 ::1/128 scope host\n"
         "2: eth0: <BROADCAST>\n    inet 192.0.2.2/24 brd 192.0.2.255 scope global eth0\n"
         "    inet 192.0.2.3/24 scope global secondary eth0\n",
         {"192.0.2.2", "192.0.2.3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list starts with "kept", so each case also proves that the parser appends after
        // existing entries rather than replacing them. The expected list is built the same way.
        TAddressList list{"kept"};
        ParseAddressLines(c.output, list);
        TAddressList expected{"kept"};
        expected.insert(expected.end(), c.addresses.begin(), c.addresses.end());
        EXPECT_EQ(list, expected);
    }
}

// A script of the test's own that prints its lines and ends with the given status.
std::string Script(const TempDir& dir, const std::string& name, const std::string& output, int status = 0) {
    const std::string path = dir.File(name);
    // The output sits inside single quotes in the script, so it must contain no single quote. The
    // '%s' format keeps printf from reading any percent sign or backslash in it.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' '" << output << "'\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(HostAddresses, TheProgramsOneAfterTheOther) {
    TempDir dir;
    const std::string ip = Script(dir, "ip", "    inet 10.0.0.5/8 scope global eth0\n");
    const std::string ipFailing = Script(dir, "ip-failing", "    inet 10.0.0.9/8 scope global eth0\n", 1);
    const std::string ipSilent = Script(dir, "ip-silent", "");
    const std::string ifconfig = Script(dir, "ifconfig", "        inet addr:10.0.0.7  Bcast:10.0.0.255\n");
    const std::string missing = dir.File("missing");
    struct Case {
        std::string ip, ifconfig;
        int32_t result;
        TAddressList addresses;
        std::string error;
    };
    // ip is tried first, and once it has run its lines decide, even when it exits with status 1 or
    // prints nothing (result 0, no fall-back). ifconfig is used only when ip is missing, and the
    // error names ifconfig only when both are missing.
    const Case cases[] = {
        {ip, ifconfig, 1, {"10.0.0.5"}, ""},
        {ipFailing, ifconfig, 1, {"10.0.0.9"}, ""},  // it ran: its lines count
        {ipSilent, ifconfig, 0, {}, ""},
        {missing, ifconfig, 1, {"10.0.0.7"}, ""},
        {missing, missing, 0, {}, "Error: executable ifconfig not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip + " " + c.ifconfig);
        TAddressPrograms programs;
        programs.ip = c.ip;
        programs.ifconfig = c.ifconfig;
        // When ip is missing the text starts as "earlier", so the expectations show that the
        // fall-back path overwrites it: cleared when ifconfig runs, set when ifconfig is missing
        // too.
        std::string error = "earlier";
        if (c.ip != missing) error.clear();
        TAddressList list;
        EXPECT_EQ(GetIPsFromIpTool(error, list, programs), c.result);
        EXPECT_EQ(list, c.addresses);
        EXPECT_EQ(error, c.error);
    }
}

TEST(HostAddresses, AProgramThatHangsIsEndedAtItsLimit) {
    TempDir dir;
    const std::string path = dir.File("ip");
    // exec turns the shell itself into the sleep, so the process keeps running for 30 seconds
    // after the line is printed, with no shell left to end first.
    std::ofstream(path) << "#!/bin/sh\necho '    inet 10.0.0.5/8'\nexec sleep 30\n";
    ::chmod(path.c_str(), 0755);
    TAddressPrograms programs;
    programs.ip = path;
    programs.limitMs = 200;
    std::string error;
    TAddressList list;
    const auto start = std::chrono::steady_clock::now();
    GetIPsFromIpTool(error, list, programs);
    // Only the time is checked. Ten seconds is far below the 30-second sleep, so ending at the 200
    // ms limit passes even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HostAddresses, NamesResolveToTheirIPv4AddressesOnce) {
    // Exactly one entry is expected for localhost, so repeated answers for one address have to be
    // merged and IPv6 answers left out.
    const auto local = ResolveHostAddresses("localhost");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(*local, TAddressList{"127.0.0.1"});
    const auto numeric = ResolveHostAddresses("10.1.2.3");
    ASSERT_NE(numeric, nullptr);
    EXPECT_EQ(*numeric, TAddressList{"10.1.2.3"});
    // An empty name and a name with spaces both give a null pointer rather than an empty list.
    EXPECT_EQ(ResolveHostAddresses(""), nullptr);
    EXPECT_EQ(ResolveHostAddresses("no such host"), nullptr);
}

TEST(HostAddresses, TheLocalHostWithoutLoopbackAddresses) {
    TempDir dir;
    TAddressPrograms programs;
    programs.ip = Script(dir, "ip", "    inet 127.0.0.1/8\n    inet 10.9.8.7/8\n");
    programs.ifconfig = dir.File("missing");
    // error starts as "earlier" and must end empty, so a successful call clears it.
    std::string host, error = "earlier";
    const auto list = GetLocalHostAndIPs(host, error, programs);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(host.empty());
    for (const std::string& a : *list) {
        // rfind with position 0 is a prefix test: no entry may start with "127.".
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        EXPECT_NE(a, "0.0.0.0");
    }
    // Where the host name gives only loopback addresses, the program's lines fill the list.
    const auto resolved = ResolveHostAddresses(host);
    bool onlyLoopback = true;
    if (resolved)
        for (const std::string& a : *resolved) onlyLoopback = onlyLoopback && (a.rfind("127.", 0) == 0 || a == "0.0.0.0");
    if (onlyLoopback) {
        EXPECT_EQ(*list, TAddressList{"10.9.8.7"});
    }
    EXPECT_EQ(error, "");
}

class HostAnswers : public ::testing::Test {
protected:
    // Each test logs to a file in its own temporary folder. TearDown detaches the logger by
    // opening it with an empty name.
    void SetUp() override { ASSERT_TRUE(LogOpen(DefaultLoggerID, dir_.File("default.log"))); }
    void TearDown() override { LogOpen(DefaultLoggerID, ""); }
    // The log's lines, reduced by logtest::Message and kept in file order, so back() is the last
    // line written.
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const std::string& line : logtest::Split(logtest::ReadFile(dir_.File("default.log"))))
            messages.push_back(logtest::Message(line));
        return messages;
    }
    TempDir dir_;
};

TEST_F(HostAnswers, TheTwoExportsAnswerAndCutAsEachSays) {
    // 85 characters, longer than the 79 that the expectations keep of any text.
    const std::string longHost(85, 'h');
    struct Case {
        const char* what;
        THostExport family;
        std::string host;
        bool list;
        TAddressList addresses;
        std::string error;
        int32_t result;
        std::string hostOut, ipsOut, errorOut;  // "-" = not written
        std::string logLine;
    };
    TAddressList many;
    std::string twelve;
    // Twelve addresses of 9 characters joined by 11 commas make 12·9 + 11 = 119 characters, so the
    // numbered export must cut them to 79.
    for (int i = 10; i < 22; ++i) {
        many.push_back("10.0.0." + std::to_string(i));
        twelve += (twelve.empty() ? "" : ",") + many.back();
    }
    // From the cases: a result of 1 means answered, 6 means the numbered export had to cut a text,
    // and 0 means there was no list. The default export returns 1 even when it cuts, and with no
    // list it still writes host and error, while the numbered one writes nothing. Log lines keep
    // the uncut host.
    const Case cases[] = {
        {"found", THostExport::Default, "pc", true, {"10.0.0.1", "10.0.0.2"}, "", 1, "pc", "10.0.0.1,10.0.0.2", "",
         "GetHostAndIPs: host=pc, ips=10.0.0.1,10.0.0.2"},
        {"found, numbered", THostExport::Numbered, "pc", true, {"10.0.0.1"}, "", 1, "pc", "10.0.0.1", "",
         "Multi_GetHostAndIPs: host=pc, ips=10.0.0.1"},
        {"no address and no program", THostExport::Default, "pc", true, {}, "Error: executable ifconfig not found", 1,
         "pc", "", "Error: executable ifconfig not found", "GetHostAndIPs: host=pc, ips="},
        {"a long host name", THostExport::Default, longHost, true, {}, "", 1, longHost.substr(0, 79), "", "",
         "GetHostAndIPs: host=" + longHost + ", ips="},
        {"a long host name, numbered", THostExport::Numbered, longHost, true, {}, "", 6, longHost.substr(0, 79), "", "",
         "Multi_GetHostAndIPs: host=" + longHost + ", ips="},
        {"twelve addresses, numbered", THostExport::Numbered, "pc", true, many, "", 6, "pc", twelve.substr(0, 79), "",
         ""},
        {"no list", THostExport::Default, "pc", false, {}, "(bad_alloc): std::bad_alloc", 0, "pc", "",
         "(bad_alloc): std::bad_alloc", "ERROR: GetHostAndIPs failed: (bad_alloc): std::bad_alloc host=: pc"},
        {"no list, numbered", THostExport::Numbered, "pc", false, {}, "(bad_alloc): std::bad_alloc", 0, "-", "-", "-",
         "ERROR: Multi_GetHostAndIPs failed: (bad_alloc): std::bad_alloc host=: pc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        THostLookup lookup;
        lookup.host = c.host;
        lookup.errorText = c.error;
        if (c.list) lookup.list = std::make_unique<TAddressList>(c.addresses);
        char host[kHostTextBufferSize + 8], ips[kHostTextBufferSize + 8], error[kHostTextBufferSize + 8];
        // All three buffers have the same size, so sizeof host fills each one completely.
        for (char* b : {host, ips, error}) std::memset(b, '-', sizeof host);
        // A "-" followed by a terminator makes an untouched buffer read as "-", which is what
        // hostOut, ipsOut and errorOut expect for "not written".
        for (char* b : {host, ips, error}) b[1] = '\0';
        EXPECT_EQ(AnswerHostAndIPs(lookup, c.family, host, ips, error), c.result);
        EXPECT_EQ(std::string(host), c.hostOut);
        EXPECT_EQ(std::string(ips), c.ipsOut);
        EXPECT_EQ(std::string(error), c.errorOut);
        // The 8 bytes past kHostTextBufferSize must keep their '-' fill, proving that no answer
        // writes beyond that size.
        for (char* b : {host, ips, error})
            for (size_t i = kHostTextBufferSize; i < kHostTextBufferSize + 8; ++i) EXPECT_EQ(b[i], '-');
        // A case with no log line, such as the twelve addresses, skips the log check.
        if (!c.logLine.empty()) {
            EXPECT_EQ(Messages().back(), c.logLine);
        }
    }
    // Buffers the caller did not give are not written.
    THostLookup lookup;
    lookup.host = "pc";
    lookup.list = std::make_unique<TAddressList>();
    // With all buffers null and an empty list, the numbered export still returns 1 and writes
    // nothing.
    EXPECT_EQ(AnswerHostAndIPs(lookup, THostExport::Numbered, nullptr, nullptr, nullptr), 1);
}

}  // namespace
