// holddb, the benchmark's idle attachment: held until asked to stop, then released.
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

static std::string attachments(const std::string& db) {
    return sqlvalue(db, "select count(*) from mon$attachments where mon$attachment_id <> "
                        "current_connection and mon$remote_protocol is not null");
}

TEST(Holddb, HoldsOneAttachmentUntilSigterm) {
    SKIP_WITHOUT_SERVER_IF(true);
    std::string db = freshdb("held.fdb", true);
    Child c = startprog({holddbbin, db});
    // The line comes after the attach.
    ASSERT_TRUE(waitforline(c, std::regex("holddb: holding .*"), 10)) << readfile(c.errpath);
    ASSERT_EQ(readfile(c.outpath), "holddb: holding " + db + "\n");
    EXPECT_EQ(attachments(db), "1");
    ASSERT_FALSE(ended(c));
    kill(c.pid, SIGTERM);
    RunResult r = waitprog(c, 30);
    EXPECT_EQ(r.exitcode, 0) << r.out << r.err;
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"holddb: holding " + db, "holddb: released " + db}));
    EXPECT_EQ(attachments(db), "0");
}

TEST(Holddb, MissingDatabaseIsReportedWithExitOne) {
    SKIP_WITHOUT_SERVER_IF(true);
    RunResult r = runprog({holddbbin, serverprefix() + testdir() + "/missing.fdb"}, {}, 30);
    EXPECT_EQ(r.exitcode, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0],
              "holddb: could not attach to " + serverprefix() + testdir() + "/missing.fdb");
}
