// txhistory while faults hit its server (scripts/nemesis): the run goes on through a kill and a
// pause, its history parses line by line and its final reads hold every committed append; a
// txhistory killed itself leaves a history that --check reads; crashfs keeps what was synced
// and loses the rest at a cut.
#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

const std::string source = TXCLASH_SOURCE_DIR;
const std::string txhistory = TXHISTORY_BIN;
const std::string builddir = txhistory.substr(0, txhistory.rfind('/'));

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

json finding(const json& report, const std::string& kind) {
    for (const json& f : report["findings"])
        if (f["kind"] == kind)
            return f;
    return json();
}

struct FaultRow {
    const char* kind;
    bool losesconnections; // every thread's connection goes with the server
};

class NemesisRun : public ::testing::TestWithParam<FaultRow> {};

// One fault in a short run: exit 0 or 2, never 1; every line parses; the fault's line is there
// with its start before its end; the report counts it; no committed append is missing.
TEST_P(NemesisRun, GoesOnThroughTheFaultAndKeepsEveryCommit) {
    const FaultRow& row = GetParam();
    SKIP_WITHOUT_SERVER_IF(true); // scripts/nemesis runs a server of its own
    std::string dir = testdir();
    std::string history = dir + "/h.jsonl", report = dir + "/report.json";
    RunResult r =
        runprog({source + "/scripts/nemesis", "--dir", dir + "/nemesis", "--fault", row.kind,
                 "--fault-interval", "2", "--fault-duration", "1", "--fault-count", "1", "-t", "8",
                 "-d", "5", "--nowait", "--history", history},
                {"BUILD_DIR=" + builddir, "DBTEST_REPORT=" + report}, 180);
    ASSERT_FALSE(r.timedout) << r.out << r.err;
    EXPECT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    int nemeses = 0, txns = 0;
    for (const std::string& l : lines(readfile(history))) {
        json j = json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        if (j.contains("nemesis")) {
            nemeses++;
            EXPECT_EQ(j["nemesis"], row.kind);
            EXPECT_LT(j["start"].get<double>(), j["end"].get<double>());
        } else if (j.contains("id")) {
            txns++;
        }
    }
    EXPECT_EQ(nemeses, 1) << r.out;
    EXPECT_GT(txns, 10);
    json j = json::parse(readfile(report));
    ASSERT_EQ(j["faults"]["kinds"].size(), 1u) << j.dump();
    const json& k = j["faults"]["kinds"][0];
    EXPECT_EQ(k["kind"], row.kind);
    EXPECT_EQ(k["count"], 1);
    if (row.losesconnections) {
        EXPECT_EQ(k["connections_lost"], 8) << k.dump();
        EXPECT_EQ(k["never_back"], 0) << k.dump();
    } else {
        EXPECT_EQ(k["connections_lost"], 0) << k.dump();
    }
    EXPECT_EQ(finding(j, "lost-append"), json()) << j.dump();
    EXPECT_EQ(j["history"]["final"], 1);
    // The file alone judges as the run did.
    RunResult c = runprog({txhistory, "--check", history});
    EXPECT_EQ(c.exitcode, r.exitcode) << c.out;
    EXPECT_NE(r.out.find("nemesis: verdict: "), std::string::npos) << r.out;
    // Nothing the script made stays: its folder holds no server.
    EXPECT_FALSE(access((dir + "/nemesis/server/pid").c_str(), F_OK) == 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, NemesisRun,
                         ::testing::Values(FaultRow{"kill", true}, FaultRow{"pause", false}),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.kind);
                         });

// A server down longer than the reconnect bound: the run ends fatal, its history checked.
TEST(NemesisBound, ReconnectPastItsBoundIsFatalWithTheHistoryChecked) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string dir = testdir();
    std::string history = dir + "/h.jsonl", report = dir + "/report.json";
    RunResult r = runprog({source + "/scripts/nemesis",
                           "--dir",
                           dir + "/nemesis",
                           "--fault",
                           "kill",
                           "--fault-interval",
                           "2",
                           "--fault-duration",
                           "6",
                           "--fault-count",
                           "1",
                           "--reconnect-bound",
                           "2",
                           "-t",
                           "4",
                           "-d",
                           "5",
                           "--nowait",
                           "--history",
                           history},
                          {"BUILD_DIR=" + builddir, "DBTEST_REPORT=" + report}, 180);
    ASSERT_FALSE(r.timedout) << r.out << r.err;
    EXPECT_EQ(r.exitcode, 1) << r.out << r.err;
    EXPECT_EQ(countlines(r.lines, "The run is fatal: a thread could not attach again and go on; "
                                  "the history so far was checked."),
              1)
        << r.out;
    EXPECT_EQ(countlines(r.lines, "nemesis: verdict: refused or fatal (exit 1)"), 1) << r.out;
    json j = json::parse(readfile(report));
    EXPECT_EQ(j["verdict"], "fatal");
    ASSERT_TRUE(j["history"].is_object()) << j.dump();
    EXPECT_GT(j["history"]["committed"].get<long long>(), 0);
    // The final reads came after the heal.
    EXPECT_EQ(j["history"]["final"], 1);
}

// A committed append the final read no longer holds, after one fault: which faults allow that.
struct LossRow {
    const char* kind;
    const char* forcedwrites;
    bool allowed;
};

class DurabilityVerdict : public ::testing::TestWithParam<LossRow> {};

TEST_P(DurabilityVerdict, LostAppendIsAllowedOnlyAfterAPowerCutWithoutForcedWrites) {
    const LossRow& row = GetParam();
    std::string path = testdir() + "/loss.jsonl", report = testdir() + "/report.json";
    std::ofstream(path)
        << R"({"id": 10, "process": 0, "start": 0.1, "end": 0.2, "status": "committed", "ops": [["append", 1, 160]]}
{"id": 11, "process": 1, "start": 0.1, "end": 0.3, "status": "committed", "ops": [["append", 2, 176], ["read", 1, null, null]]}
{"nemesis": ")"
        << row.kind << R"(", "start": 0.5, "end": 0.7, "forced_writes": )" << row.forcedwrites
        << R"(}
{"id": 12, "process": 2, "start": 1.0, "end": 1.1, "status": "committed", "final": true, "ops": [["read", 1, null, null], ["read", 2, [176], 11]]}
)";
    // At read committed the lost value closes no cycle of time: the loss alone decides.
    RunResult r = runprog({txhistory, "--check", "--level", "read_committed", path},
                          {"DBTEST_REPORT=" + report});
    EXPECT_EQ(r.exitcode, row.allowed ? 0 : 2) << r.out;
    std::string line = std::string("lost-append: 1 (") + (row.allowed ? "allowed" : "PROHIBITED") +
                       " by read-committed)";
    EXPECT_EQ(countlines(r.lines, line), 1) << r.out;
    json j = json::parse(readfile(report));
    EXPECT_EQ(finding(j, "lost-append")["promised"], !row.allowed);
    ASSERT_EQ(j["faults"]["kinds"].size(), 1u);
    EXPECT_EQ(j["faults"]["kinds"][0]["appends_lost"], 1);
    EXPECT_EQ(j["faults"]["kinds"][0]["kind"], row.kind);
    // A file does not say how its writer's connections fared.
    EXPECT_TRUE(j["faults"]["kinds"][0]["connections_lost"].is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DurabilityVerdict,
    ::testing::Values(LossRow{"power", "false", true}, LossRow{"power", "true", false},
                      LossRow{"power", "null", false}, LossRow{"kill", "false", false},
                      LossRow{"restart", "false", false}, LossRow{"pause", "false", false}),
    [](const ::testing::TestParamInfo<LossRow>& info) {
        return std::string(info.param.kind) + "_fw" + info.param.forcedwrites;
    });

// A txhistory killed by SIGKILL leaves the lines of every transaction that ended; --check reads
// them, and a last line cut short is left out and said so, not refused.
TEST(NemesisHistory, KilledRunLeavesACheckableHistory) {
    std::string db = freshdb("killed.fdb");
    std::string history = testdir() + "/h.jsonl";
    Child c = startprog({txhistory, "-t", "4", "-d", "60", "--nowait", "--history", history, db});
    ASSERT_TRUE(waitforline(c, std::regex("Started 4 threads.*"), 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    RunResult r = waitprog(c, 30);
    EXPECT_EQ(r.signal, SIGKILL);
    std::string text = readfile(history);
    std::vector<std::string> ls = lines(text);
    ASSERT_GT(ls.size(), 5u);
    size_t txns = 0;
    for (const std::string& l : ls) {
        json j = json::parse(l, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << l;
        txns += !j.is_discarded() && j.contains("id");
    }
    // The first line says how the history was made.
    EXPECT_TRUE(json::parse(ls[0], nullptr, false).contains("history")) << ls[0];
    EXPECT_EQ(txns, ls.size() - 1);
    RunResult whole = runprog({txhistory, "--check", history});
    EXPECT_NE(whole.exitcode, 1) << whole.out;
    ASSERT_FALSE(whole.lines.empty());
    EXPECT_EQ(whole.lines[0].find("History: 1 file, " + std::to_string(txns) + " transactions"), 0u)
        << whole.lines[0];

    // The same file with its last line broken off in the middle.
    std::string cut = testdir() + "/cut.jsonl";
    std::ofstream(cut) << text.substr(0, text.size() - ls.back().size() / 2 - 1);
    RunResult rc = runprog({txhistory, "--check", cut});
    EXPECT_NE(rc.exitcode, 1) << rc.out;
    ASSERT_GE(rc.lines.size(), 2u);
    EXPECT_EQ(rc.lines[0], cut + ":" + std::to_string(ls.size()) +
                               ": the last line is cut short (its writer stopped mid-line); it "
                               "is left out.");
    EXPECT_EQ(rc.lines[1].find("History: 1 file, " + std::to_string(txns - 1) + " transactions"),
              0u)
        << rc.lines[1];
    // A whole line that is wrong is still refused, last or not.
    std::string bad = testdir() + "/bad.jsonl";
    std::ofstream(bad) << "{\"id\": 1, \"status\": \"committed\"}";
    RunResult rb = runprog({txhistory, "--check", bad});
    EXPECT_EQ(rb.exitcode, 1) << rb.out;
}

// Why network namespaces cannot be made here, or empty.
std::string nonamespaces() {
    if (geteuid() != 0)
        return "network namespaces need root";
    if (system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
        return "nft or ip is missing (scripts/setup installs nftables)";
    if (system("command -v wirefilter >/dev/null 2>&1") != 0)
        return "vde2's wirefilter is missing (scripts/setup installs vde2)";
    std::string name = "txnemprobe" + std::to_string(getpid());
    if (system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0)
        return "this machine does not let us make a network namespace";
    if (system(("ip netns delete " + name).c_str()) != 0)
        return "a probe namespace could not be removed";
    return "";
}

// A fault on the network between client and server, in namespaces of their own: a partition
// of 3 s, a delay of 20 ms each way for 3 s.
struct NetRow {
    const char* name;
    std::vector<std::string> fault;
};

class NemesisNetwork : public ::testing::TestWithParam<NetRow> {};

// The run goes on after the heal within the stated bound (15 s: keepalive, retransmissions, a
// reconnect), and nothing the script made stays.
TEST_P(NemesisNetwork, NoThreadWaitsPastTheBoundAfterTheHeal) {
    const NetRow& row = GetParam();
    SKIP_WITHOUT_SERVER_IF(true);
    std::string why = nonamespaces();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = testdir();
    std::string history = dir + "/h.jsonl", report = dir + "/report.json";
    std::vector<std::string> argv = {source + "/scripts/nemesis", "--dir", dir + "/nemesis"};
    argv.insert(argv.end(), row.fault.begin(), row.fault.end());
    for (const char* a : {"--fault-interval", "2", "--fault-duration", "3", "--fault-count", "1",
                          "-t", "8", "-d", "7", "--nowait", "--history"})
        argv.push_back(a);
    argv.push_back(history);
    RunResult r = runprog(argv, {"BUILD_DIR=" + builddir, "DBTEST_REPORT=" + report}, 180);
    ASSERT_FALSE(r.timedout) << r.out << r.err;
    EXPECT_TRUE(r.exitcode == 0 || r.exitcode == 2) << r.out << r.err;
    json j = json::parse(readfile(report));
    ASSERT_EQ(j["faults"]["kinds"].size(), 1u) << j.dump();
    const json& k = j["faults"]["kinds"][0];
    EXPECT_EQ(k["kind"], row.fault[1]);
    EXPECT_EQ(k["count"], 1);
    EXPECT_LT(k["after_heal_max"].get<double>(), 15.0) << k.dump();
    EXPECT_EQ(k["never_back"], 0) << k.dump();
    EXPECT_EQ(finding(j, "lost-append"), json()) << j.dump();
    // The namespaces it made (named in its state file; other runs may have their own now).
    std::smatch m;
    std::string state = readfile(dir + "/nemesis/state");
    ASSERT_TRUE(std::regex_search(state, m, std::regex("netns_server=(txnem\\w+)"))) << state;
    RunResult ns = runprog({"/bin/sh", "-c", "ip netns list"});
    EXPECT_EQ(ns.out.find(m[1].str()), std::string::npos) << ns.out;
    // No process of the script's folders (the server, vde's switches and plugs) is left.
    std::string pattern = dir + "/nemesi[s]";
    if (std::regex_search(state, m, std::regex("vde=(/tmp/txnem-vde\\.\\w+)")))
        pattern += "|" + m[1].str().substr(0, m[1].length() - 1) + "[" + m[1].str().back() + "]";
    RunResult left = runprog({"/bin/sh", "-c", "pgrep -f '" + pattern + "'"});
    EXPECT_EQ(left.out, "") << left.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, NemesisNetwork,
                         ::testing::Values(NetRow{"partition", {"--fault", "partition"}},
                                           NetRow{"delay", {"--fault", "delay", "20"}}),
                         [](const ::testing::TestParamInfo<NetRow>& info) {
                             return std::string(info.param.name);
                         });

// crashfs mounted on a folder of the test's own, unmounted at the end.
struct Mount {
    std::string disk, mnt;
    Child fs;
    bool mounted = false;
    explicit Mount(const std::vector<std::string>& options) {
        std::string dir = testdir();
        disk = dir + "/disk";
        mnt = dir + "/mnt";
        mkdir(disk.c_str(), 0700);
        mkdir(mnt.c_str(), 0700);
        std::vector<std::string> argv = {builddir + "/crashfs", disk, mnt, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        fs = startprog(argv);
        for (int i = 0; i < 100 && !(mounted = access((mnt + "/.crashfs").c_str(), F_OK) == 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Mount() {
        if (system(("umount '" + mnt + "' 2>/dev/null").c_str()) != 0)
            kill(fs.pid, SIGTERM);
        waitprog(fs, 10);
    }
};

// Why crashfs cannot be tried here, or empty.
std::string nocrashfs() {
    if (access((builddir + "/crashfs").c_str(), X_OK) != 0)
        return "crashfs is not built: libfuse3-dev is missing (scripts/setup)";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no /dev/fuse to mount crashfs on";
    return "";
}

// crashfs: what was synced stays after a cut, what was not is gone; a held page reads back
// before the cut; the write-back interval takes pages to the disk by itself.
TEST(Crashfs, LosesWhatWasNotSyncedAtACut) {
    if (!nocrashfs().empty())
        GTEST_SKIP() << nocrashfs();
    Mount m({});
    ASSERT_TRUE(m.mounted) << "crashfs did not mount";
    const std::string& mnt = m.mnt;
    const std::string& disk = m.disk;
    auto put = [&](const std::string& name, const std::string& text, bool sync, int flags = 0) {
        int fd = open((mnt + "/" + name).c_str(), O_WRONLY | O_CREAT | flags, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (sync) {
            ASSERT_EQ(fsync(fd), 0);
        }
        close(fd);
    };
    auto command = [&](const char* what) { std::ofstream(mnt + "/.crashfs") << what; };
    put("synced", "kept", true);
    put("osync", "kept too", false, O_SYNC);
    put("unsynced", "lost", false);
    put("synced", "kept", true);
    // A page written after the sync of its file: held again.
    put("later", "first", true);
    {
        int fd = open((mnt + "/later").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "SECOND", 6, 0), 6);
        close(fd);
    }
    EXPECT_EQ(readfile(mnt + "/unsynced"), "lost");
    EXPECT_EQ(readfile(mnt + "/later"), "SECOND");
    EXPECT_EQ(readfile(mnt + "/.crashfs"), "unsynced 2\n");
    command("cut");
    EXPECT_EQ(readfile(mnt + "/synced"), "kept");
    EXPECT_EQ(readfile(mnt + "/osync"), "kept too");
    EXPECT_EQ(readfile(mnt + "/unsynced"), "");
    EXPECT_EQ(readfile(mnt + "/later"), "first");
    EXPECT_EQ(readfile(mnt + "/.crashfs"), "unsynced 0\n");
    // "sync" takes everything held to the disk.
    put("flushed", "on disk", false);
    command("sync");
    command("cut");
    EXPECT_EQ(readfile(mnt + "/flushed"), "on disk");
    EXPECT_EQ(readfile(disk + "/flushed"), "on disk");
}

// The write-back interval: a held page reaches the disk by itself after it, not before.
TEST(Crashfs, WritesBackAfterItsInterval) {
    if (!nocrashfs().empty())
        GTEST_SKIP() << nocrashfs();
    Mount m({"--writeback", "1"});
    ASSERT_TRUE(m.mounted) << "crashfs did not mount";
    const std::string& mnt = m.mnt;
    const std::string& disk = m.disk;
    std::ofstream(mnt + "/f") << "written back";
    EXPECT_EQ(readfile(disk + "/f"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::ofstream(mnt + "/.crashfs") << "cut";
    EXPECT_EQ(readfile(mnt + "/f"), "written back");
}

} // namespace
