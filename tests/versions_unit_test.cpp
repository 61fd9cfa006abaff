// The version table the scripts read (scripts/lib/versions.txt) and the level table agree: each
// row's levels are those the level table gives its release series, its read-consistency column
// says whether read_committed_read_consistency is among them, and each series has its column of
// promises.
#include "levels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        v.push_back(part);
    return v;
}

TEST(VersionTable, AgreesWithTheLevelTable) {
    std::ifstream f(VERSIONS_FILE);
    ASSERT_TRUE(f) << VERSIONS_FILE;
    std::string line;
    std::set<int> series;
    int rows = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> c = split(line, '|');
        ASSERT_EQ(c.size(), 10u) << line;
        rows++;
        int major = std::stoi(c[1]);
        series.insert(major);
        std::vector<std::string> want;
        for (int l = 0; l < nlevels; l++)
            if (levels[l].minmajor <= major)
                want.push_back(levels[l].name);
        EXPECT_EQ(split(c[8], ','), want) << c[0];
        bool rc = false;
        for (const std::string& name : split(c[8], ','))
            rc = rc || name == "read_committed_read_consistency";
        EXPECT_EQ(c[7], rc ? "yes" : "no") << c[0];
        EXPECT_TRUE(c[2] == "host" || c[2] == "root" || c[2] == "wheel") << c[0];
        EXPECT_EQ(c[4].size(), c[2] == "wheel" ? 64u : 1u) << c[0] << ": a wheel's sha256";
    }
    EXPECT_GE(rows, 1);
    std::set<int> columns(promiseversion, promiseversion + promiseversions);
    EXPECT_EQ(series, columns);
}
