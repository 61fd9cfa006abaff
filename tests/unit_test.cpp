// Pure pieces of txclash and the shared layer: attach block, transaction block, command line.
#include "txclash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

static std::string dpb(const char* user, const char* password, size_t bufsize = dpbsize) {
    char buf[512];
    size_t n = fbbuilddpb(buf, bufsize, user, password);
    return std::string(buf, n);
}

TEST(AttachBlock, DefaultsGiveSeventeenBytes) {
    const char expect[] = "\x01\x1c\x06sysdba\x1d\x00\x30\x04NONE";
    EXPECT_EQ(dpb("sysdba", nullptr), std::string(expect, 17));
}

TEST(AttachBlock, BothSettingsWithTheirLengths) {
    std::string b = dpb("tester", "s3cret!");
    ASSERT_EQ(b.size(), 11u + 6 + 7);
    EXPECT_EQ(b, std::string("\x01\x1c\x06tester\x1d\x07s3cret!\x30\x04NONE", 24));
}

// The layer's calls in these tests run as txclash's.
static const bool described = (fbinit(&txclashprogram), true);

TEST(AttachBlock, RefusesWhatDoesNotFit) {
    std::string u245(245, 'u'), u255(255, 'u'), u256(256, 'u'), p245(245, 'p');
    EXPECT_EQ(dpb(u245.c_str(), nullptr).size(), 256u);
    EXPECT_EQ(dpb(u255.c_str(), nullptr).size(), 0u); // 266 bytes
    EXPECT_EQ(dpb(u256.c_str(), nullptr).size(), 0u);
    EXPECT_EQ(dpb("", p245.c_str()).size(), 256u);
    EXPECT_EQ(dpb("u", p245.c_str()).size(), 0u);
    // A length byte cannot say 256 even where the buffer would hold it.
    EXPECT_EQ(dpb(u256.c_str(), nullptr, 512).size(), 0u);
}

TEST(TransactionBlock, TxclashRunsSnapshotAndWaits) {
    std::vector<char> want = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write, isc_tpb_wait};
    ASSERT_EQ(txclashprogram.tpblen, want.size());
    EXPECT_EQ(std::vector<char>(txclashprogram.tpb, txclashprogram.tpb + txclashprogram.tpblen),
              want);
    EXPECT_EQ(txclashprogram.fatalform, FatalWithStatus);
    EXPECT_FALSE(txclashprogram.releaseemptysqlda);
}

// Info replies made by hand: the counts Firebird gives after an UPDATE, and replies without them.
static std::string countitem(char kind, int value) {
    std::string b = {kind, 4, 0};
    for (int i = 0; i < 4; i++)
        b += static_cast<char>((value >> (8 * i)) & 0xff);
    return b;
}

static std::string recordsreply(const std::string& items) {
    std::string b = {isc_info_sql_records, static_cast<char>(items.size() + 1), 0};
    return b + items + std::string(1, isc_info_end) + std::string(1, isc_info_end);
}

TEST(RowCount, ReadsTheChangeCountsOfTheReply) {
    struct Row {
        const char* what;
        std::string reply;
        bool ok;
        long long changed;
    };
    const std::string counts =
        countitem(isc_info_req_select_count, 7) + countitem(isc_info_req_insert_count, 0) +
        countitem(isc_info_req_update_count, 1) + countitem(isc_info_req_delete_count, 0);
    const Row rows[] = {
        {"one row updated", recordsreply(counts), true, 1},
        {"no row updated",
         recordsreply(countitem(isc_info_req_select_count, 1) +
                      countitem(isc_info_req_update_count, 0)),
         true, 0},
        {"inserted and deleted add up",
         recordsreply(countitem(isc_info_req_insert_count, 2) +
                      countitem(isc_info_req_delete_count, 3)),
         true, 5},
        {"the reply without the item", std::string(1, isc_info_end), false, 0},
        {"another item first", std::string{isc_info_truncated, isc_info_end}, false, 0},
        {"the item with only a select count", recordsreply(countitem(isc_info_req_select_count, 4)),
         false, 0},
        {"the item with no count at all", recordsreply(""), false, 0},
        {"a count cut short", recordsreply(counts).substr(0, 20), false, 0},
    };
    for (const Row& r : rows) {
        long long changed = -1;
        EXPECT_EQ(fbparserecords(r.reply.data(), r.reply.size(), &changed), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(changed, r.changed) << r.what;
        }
    }
}

TEST(Varchar, CopiesAndTerminates) {
    char dest[16];
    memset(dest, 'x', sizeof dest);
    unsigned char empty[2] = {0, 0};
    EXPECT_STREQ(fbvarcharcpy(dest, empty), "");
    unsigned char five[2 + 8];
    unsigned short len = 5;
    memcpy(five, &len, 2);
    memcpy(five + 2, "helloXYZ", 8);
    memset(dest, 'x', sizeof dest);
    EXPECT_EQ(std::string(fbvarcharcpy(dest, five)), "hello");
    EXPECT_EQ(dest[5], '\0');
    // A zero byte inside the value stops the copy; the rest is zero-filled.
    memcpy(five + 2, "ab\0de", 5);
    memset(dest, 'x', sizeof dest);
    fbvarcharcpy(dest, five);
    EXPECT_EQ(std::string(dest), "ab");
    for (int i = 2; i <= 5; i++)
        EXPECT_EQ(dest[i], '\0') << i;
}

TEST(ReadCount, TakesDecimalDigitsOnly) {
    struct Row {
        const char* text;
        bool ok;
        int value;
    };
    const Row rows[] = {
        {"12", true, 12},
        {"0", true, 0},
        {"007", true, 7},
        {"", false, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"1x", false, 0},
        {"+3", false, 0},
        {"-4", false, 0},
        {"-0", false, 0},
        {"abc", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
        {"\xd9\xa3", false, 0},
        {"99999999999999999999", true, 2147483647},
        {"2147483647", true, 2147483647},
    };
    for (const Row& r : rows) {
        int v = -1;
        EXPECT_EQ(readcount(r.text, &v), r.ok) << '"' << r.text << '"';
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.text;
        }
    }
}

struct ParseRow {
    std::vector<std::string> args; // after the program name
    ParseOutcome outcome;
    std::vector<std::pair<int, int>> counts; // case, count
    long long total;
    std::string badarg;
};

static void PrintTo(const ParseRow& row, std::ostream* os) {
    for (const std::string& a : row.args)
        *os << '"' << a << "\" ";
}

class CommandLine : public ::testing::TestWithParam<ParseRow> {};

TEST_P(CommandLine, Parses) {
    const ParseRow& row = GetParam();
    std::vector<std::string> args = {"txclash"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    RunPlan plan;
    ASSERT_EQ(parsecmdline(int(argv.size()), argv.data(), &plan), row.outcome);
    if (row.outcome != ParseOk && row.outcome != ParseUsage) {
        ASSERT_NE(plan.badarg, nullptr);
        EXPECT_STREQ(plan.badarg, row.badarg.c_str());
    }
    if (row.outcome == ParseBadCount) {
        ASSERT_NE(plan.forcase, nullptr);
        EXPECT_STREQ(plan.forcase, "txclash1");
    }
    if (row.outcome != ParseOk)
        return;
    int want[maxcase + 1] = {};
    for (auto& c : row.counts)
        want[c.first] = c.second;
    for (int c = 1; c <= maxcase; c++)
        EXPECT_EQ(plan.counts[c], want[c]) << "case " << c;
    EXPECT_EQ(plan.total, row.total);
    EXPECT_EQ(std::string(plan.dbpath), row.args.back());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        ParseRow{{}, ParseUsage, {}, 0, ""}, ParseRow{{"db"}, ParseUsage, {}, 0, ""},
        ParseRow{{"txclash1", "1", "txclash2", "1", "tc.fdb"}, ParseOk, {{1, 1}, {2, 1}}, 2, ""},
        ParseRow{{"txclash2", "3", "txclash1", "2", "db"}, ParseOk, {{1, 2}, {2, 3}}, 5, ""},
        // Names that start like a case name are ordinary database names in the last place.
        ParseRow{
            {"txclash1", "1", "txclash2", "1", "txclash.fdb"}, ParseOk, {{1, 1}, {2, 1}}, 2, ""},
        ParseRow{{"txclash1", "1", "txclash1.fdb"}, ParseOk, {{1, 1}}, 1, ""},
        ParseRow{{"txclash1", "1", "TXCLASH2"}, ParseOk, {{1, 1}}, 1, ""},
        ParseRow{{"txclash1", "1", "txclash02"}, ParseOk, {{1, 1}}, 1, ""},
        // Anything else in a case-name place is refused, naming it.
        ParseRow{{"a", "b"}, ParseNotName, {}, 0, "a"}, ParseRow{{"", ""}, ParseNotName, {}, 0, ""},
        ParseRow{{"txclsh1", "1", "db"}, ParseNotName, {}, 0, "txclsh1"},
        ParseRow{{"txclash", "1", "db"}, ParseNotName, {}, 0, "txclash"},
        ParseRow{{"txclash-1", "1", "db"}, ParseNotName, {}, 0, "txclash-1"},
        ParseRow{{"txclash+1", "1", "db"}, ParseNotName, {}, 0, "txclash+1"},
        ParseRow{{"txclash 5", "2", "db"}, ParseNotName, {}, 0, "txclash 5"},
        ParseRow{{"txclash1x", "4", "db"}, ParseNotName, {}, 0, "txclash1x"},
        ParseRow{{"txclash1", "1", "2", "db"}, ParseNotName, {}, 0, "2"},
        ParseRow{{"TXCLASH1", "1", "db"}, ParseUpperCase, {}, 0, "TXCLASH1"},
        ParseRow{{"Txclash1", "1", "db"}, ParseUpperCase, {}, 0, "Txclash1"},
        ParseRow{{"txclash01", "1", "db"}, ParseZeroPadded, {}, 0, "txclash01"},
        ParseRow{{"txclash1", "1", "txclash00", "1", "db"}, ParseZeroPadded, {}, 0, "txclash00"},
        ParseRow{{"txclash23", "1", "db"}, ParseRange, {}, 0, "txclash23"},
        ParseRow{{"txclash0", "1", "db"}, ParseRange, {}, 0, "txclash0"},
        ParseRow{{"txclash99999999999", "1", "db"}, ParseRange, {}, 0, "txclash99999999999"},
        // A number in range that names no case is refused as the others are, before any work.
        ParseRow{{"txclash10", "1", "db"}, ParseNoBody, {}, 0, "txclash10"},
        ParseRow{{"txclash1", "1", "txclash20", "2", "db"}, ParseNoBody, {}, 0, "txclash20"},
        ParseRow{{"txclash1", "2", "txclash1", "3", "db"}, ParseOk, {{1, 3}}, 3, ""},
        ParseRow{{"txclash1", "5", "txclash1", "0", "db"}, ParseOk, {{1, 0}}, 0, ""},
        ParseRow{{"txclash1", "0", "db"}, ParseOk, {{1, 0}}, 0, ""},
        // A count is decimal digits and nothing else.
        ParseRow{{"txclash1", "abc", "db"}, ParseBadCount, {}, 0, "abc"},
        ParseRow{{"txclash1", "two", "db"}, ParseBadCount, {}, 0, "two"},
        ParseRow{{"txclash1", "1x", "db"}, ParseBadCount, {}, 0, "1x"},
        ParseRow{{"txclash1", "", "db"}, ParseBadCount, {}, 0, ""},
        ParseRow{{"txclash1", " 1", "db"}, ParseBadCount, {}, 0, " 1"},
        ParseRow{{"txclash1", "-1", "db"}, ParseBadCount, {}, 0, "-1"},
        ParseRow{{"txclash1", "-0", "db"}, ParseBadCount, {}, 0, "-0"},
        ParseRow{{"txclash1", "+1", "db"}, ParseBadCount, {}, 0, "+1"},
        // A case name followed by the database path, or last, has no count.
        ParseRow{{"txclash15", "s.fdb"}, ParseNoCount, {}, 0, "txclash15"},
        ParseRow{{"txclash1", "1", "txclash2"}, ParseNoCount, {}, 0, "txclash2"},
        ParseRow{{"txclash1", "1"}, ParseNoDatabase, {}, 0, "1"},
        ParseRow{{"txclash1", "1", "txclash2", "db"}, ParseNoCount, {}, 0, "txclash2"},
        ParseRow{{"txclash1", "1", "txclash99"}, ParseRange, {}, 0, "txclash99"},
        ParseRow{{"txclash1", "500", "db"}, ParseOk, {{1, 500}}, 500, ""},
        ParseRow{{"txclash1", "99999999999", "txclash2", "99999999999", "db"},
                 ParseOk,
                 {{1, 2147483647}, {2, 2147483647}},
                 4294967294LL,
                 ""}),
    [](const ::testing::TestParamInfo<ParseRow>& info) {
        return "row" + std::to_string(info.index);
    });
