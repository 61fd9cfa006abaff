// Process runner, scratch databases and database inspection for the tests.
#include "testutil.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

const char* txclashbin = TXCLASH_BIN;
const char* mkdbbin = MKDB_BIN;
const char* fbquerybin = FBQUERY_BIN;
const char* prep17or18bin = PREP17OR18_BIN;
const char* solotabbin = SOLOTAB_BIN;
const char* rangesharebin = RANGESHARE_BIN;
const char* holddbbin = HOLDDB_BIN;

std::string readfile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> splitlines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// In the forked child: standard input from /dev/null, output to the file, standard error to
// err (a file or a terminal), the settings, then argv.
[[noreturn]] static void execchild(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env, const std::string& outpath,
                                   int err) {
    int o = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(err, 2);
    // The programs keep signals ignored at their start; a test run from nohup or as a
    // shell's background job must not pass that on.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    for (const std::string& kv : env) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos)
            unsetenv(kv.c_str());
        else
            setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

static Child newchild() {
    static int seq = 0;
    Child c;
    c.outpath = testdir() + "/out" + std::to_string(++seq);
    c.errpath = c.outpath + ".err";
    return c;
}

Child startprog(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child c = newchild();
    c.pid = fork();
    if (c.pid == 0)
        execchild(argv, env, c.outpath,
                  open(c.errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return c;
}

// The threads that copy a terminal child's standard error, by its pid.
static std::map<int, std::thread> copiers;

Child startonterminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child c = newchild();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return c;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC); // no other child keeps it open
    std::string slave = ptsname(master);
    c.pid = fork();
    if (c.pid == 0) {
        setsid();
        execchild(argv, env, c.outpath, open(slave.c_str(), O_RDWR));
    }
    std::string errpath = c.errpath;
    // Reads until the child's end closes the terminal (EIO).
    copiers[c.pid] = std::thread([master, errpath] {
        int f = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            std::string chunk(buf, n);
            chunk.erase(std::remove(chunk.begin(), chunk.end(), '\r'), chunk.end());
            if (write(f, chunk.data(), chunk.size()) < 0)
                break;
        }
        close(f);
        close(master);
    });
    return c;
}

void endterminal(const Child& c) {
    auto it = copiers.find(c.pid);
    if (it == copiers.end())
        return;
    it->second.join();
    copiers.erase(it);
}

bool ended(const Child& c) {
    siginfo_t info = {};
    return waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid;
}

bool waitforline(const Child& c, const std::regex& re, double timeout, bool onstderr) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < timeout) {
        std::string text = readfile(onstderr ? c.errpath : c.outpath);
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
             start = nl + 1)
            if (std::regex_match(text.begin() + start, text.begin() + nl, re))
                return true;
        if (ended(c))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

RunResult waitprog(const Child& c, double timeout) {
    RunResult r;
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (waitpid(c.pid, &status, WNOHANG) == c.pid)
            break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >
            timeout) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            r.timedout = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (WIFEXITED(status))
        r.exitcode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.out = readfile(c.outpath);
    r.err = readfile(c.errpath);
    r.lines = splitlines(r.out);
    // The verdict line ends every run, after the audit's lines: tests look at it apart. (After a
    // fatal end, the lines of workers still running may follow it.)
    for (size_t i = r.lines.size(); i-- > 0;)
        if (r.lines[i].compare(0, 9, "verdict: ") == 0) {
            r.verdict = r.lines[i];
            r.lines.erase(r.lines.begin() + static_cast<long>(i));
            break;
        }
    // The audit's lines close the output; tests of the cases' own lines look at them apart.
    size_t first = r.lines.size();
    while (first > 0 && r.lines[first - 1].compare(0, 7, "audit: ") == 0)
        first--;
    r.audit.assign(r.lines.begin() + first, r.lines.end());
    r.lines.resize(first);
    return r;
}

RunResult runprog(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int timeout) {
    return waitprog(startprog(argv, env), timeout);
}

std::string testdir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    const char* base = getenv("TXCLASH_TEST_TMP");
    std::string root = base ? base : "/tmp/txclash-tests";
    mkdir(root.c_str(), 0755);
    std::string dir = root + "/" + name + "." + std::to_string(getpid());
    static std::string made;
    if (made != dir) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot clear " << dir;
        mkdir(dir.c_str(), 0755);
        made = dir;
    }
    return dir;
}

const char* noserver() {
    const char* why = getenv("TXCLASH_NO_SERVER");
    return why && *why ? why : nullptr;
}

std::string serverprefix() {
    const char* s = getenv("FBTEST_SERVER");
    if (noserver()) {
        ADD_FAILURE() << "this test goes through a server, but the run has none (" << noserver()
                      << "): it needs SKIP_WITHOUT_SERVER_IF";
        return "";
    }
    if (!s || !*s) {
        ADD_FAILURE() << "FBTEST_SERVER is not set: run the tests through scripts/test, which "
                         "starts a loopback server";
        return "";
    }
    return std::string(s) + ":";
}

std::string freshdb(const std::string& name, bool server) {
    std::string path = testdir() + "/" + name;
    std::string db = server ? serverprefix() + path : path;
    RunResult r = runprog({mkdbbin, db});
    EXPECT_EQ(r.exitcode, 0) << "mkdb " << db << ": " << r.out << r.err;
    return db;
}

Holder::~Holder() {
    if (tr)
        isc_rollback_transaction(st, &tr);
    if (db)
        isc_detach_database(st, &db);
}

bool Holder::failed(const std::string& what) {
    char buf[512];
    const ISC_STATUS* p = st;
    std::string msg = what + ":";
    while (fb_interpret(buf, sizeof buf, &p))
        msg += std::string(" ") + buf;
    ADD_FAILURE() << msg;
    return false;
}

bool Holder::attach(const std::string& path, const std::string& extra) {
    const char* user = getenv("DBTEST_USER");
    const char* pw = getenv("DBTEST_PASSWORD");
    std::string u = user ? user : "sysdba";
    std::string dpb(1, char(isc_dpb_version1));
    dpb += char(isc_dpb_user_name);
    dpb += char(u.size());
    dpb += u;
    if (pw) {
        dpb += char(isc_dpb_password);
        dpb += char(strlen(pw));
        dpb += pw;
    }
    dpb += extra;
    if (isc_attach_database(st, short(path.size()), path.c_str(), &db, short(dpb.size()),
                            dpb.data()))
        return failed("attach " + path);
    return true;
}

bool Holder::hold(const std::string& path, const std::vector<std::string>& statements) {
    if (!db && !attach(path))
        return false;
    if (isc_start_transaction(st, &tr, 1, &db, 0, nullptr))
        return failed("start");
    for (const std::string& s : statements)
        if (isc_dsql_execute_immediate(st, &db, &tr, 0, s.c_str(), 3, nullptr))
            return failed(s);
    return true;
}

bool Holder::once(const std::string& sql) {
    isc_tr_handle own = 0;
    if (isc_start_transaction(st, &own, 1, &db, 0, nullptr))
        return failed("start");
    if (isc_dsql_execute_immediate(st, &db, &own, 0, sql.c_str(), 3, nullptr)) {
        failed(sql);
        isc_rollback_transaction(st, &own);
        return false;
    }
    if (isc_commit_transaction(st, &own))
        return failed("commit " + sql);
    return true;
}

namespace {
std::string coltext(const XSQLVAR& v) {
    if ((v.sqltype & 1) && *v.sqlind == -1)
        return "NULL";
    char buf[128];
    auto scaled = [&](long long n) {
        if (v.sqlscale == 0)
            return std::to_string(n);
        long long div = 1;
        for (int i = 0; i < -v.sqlscale; i++)
            div *= 10;
        std::string frac = std::to_string(llabs(n) % div);
        frac.insert(0, -v.sqlscale - frac.size(), '0');
        return (n < 0 ? "-" : "") + std::to_string(llabs(n) / div) + "." + frac;
    };
    switch (v.sqltype & ~1) {
    case SQL_SHORT: {
        short n;
        memcpy(&n, v.sqldata, 2);
        return scaled(n);
    }
    case SQL_LONG: {
        int n;
        memcpy(&n, v.sqldata, 4);
        return scaled(n);
    }
    case SQL_INT64: {
        long long n;
        memcpy(&n, v.sqldata, 8);
        return scaled(n);
    }
    case SQL_DOUBLE: {
        double d;
        memcpy(&d, v.sqldata, 8);
        snprintf(buf, sizeof buf, "%g", d);
        return buf;
    }
    case SQL_TEXT:
        return std::string(v.sqldata, v.sqllen);
    case SQL_VARYING: {
        unsigned short n;
        memcpy(&n, v.sqldata, 2);
        return std::string(v.sqldata + 2, n);
    }
    case SQL_TIMESTAMP: {
        struct tm t;
        isc_decode_timestamp(reinterpret_cast<ISC_TIMESTAMP*>(v.sqldata), &t);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
        return buf;
    }
    default:
        return "?type" + std::to_string(v.sqltype);
    }
}
} // namespace

std::vector<std::vector<std::string>> Holder::rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    isc_tr_handle own = 0;
    isc_stmt_handle stmt = 0;
    std::vector<char> block(XSQLDA_LENGTH(20));
    XSQLDA* da = reinterpret_cast<XSQLDA*>(block.data());
    da->version = SQLDA_VERSION1;
    da->sqln = 20;
    if (isc_start_transaction(st, &own, 1, &db, 0, nullptr)) {
        failed("start");
        return rows;
    }
    bool ok = !isc_dsql_allocate_statement(st, &db, &stmt) || failed("allocate");
    ok = ok &&
         (!isc_dsql_prepare(st, &own, &stmt, 0, sql.c_str(), 3, da) || failed("prepare " + sql));
    std::vector<std::vector<char>> bufs(ok ? da->sqld : 0);
    std::vector<short> inds(bufs.size());
    for (size_t i = 0; i < bufs.size(); i++) {
        bufs[i].resize(da->sqlvar[i].sqllen + 2);
        da->sqlvar[i].sqldata = bufs[i].data();
        da->sqlvar[i].sqlind = &inds[i];
    }
    ok = ok && (!isc_dsql_execute(st, &own, &stmt, 3, nullptr) || failed("execute " + sql));
    ISC_STATUS rc = 0;
    while (ok && (rc = isc_dsql_fetch(st, &stmt, 1, da)) == 0) {
        std::vector<std::string> row;
        for (int i = 0; i < da->sqld; i++)
            row.push_back(coltext(da->sqlvar[i]));
        rows.push_back(row);
    }
    ok = ok && (rc == 100 || failed("fetch " + sql));
    if (stmt)
        isc_dsql_free_statement(st, &stmt, DSQL_drop);
    if (ok)
        isc_commit_transaction(st, &own);
    else
        isc_rollback_transaction(st, &own);
    return rows;
}

std::vector<std::vector<std::string>> sqlrows(const std::string& db, const std::string& sql) {
    Holder h;
    if (!h.attach(db))
        return {};
    return h.rows(sql);
}

std::string sqlvalue(const std::string& db, const std::string& sql) {
    auto rows = sqlrows(db, sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
        ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
        return "";
    }
    return rows[0][0];
}

long sqlnowait(const std::string& db, const std::string& sql) {
    static const char nowait[] = {isc_tpb_version3, isc_tpb_concurrency, isc_tpb_write,
                                  isc_tpb_nowait};
    Holder h;
    if (!h.attach(db))
        return -1;
    if (isc_start_transaction(h.st, &h.tr, 1, &h.db, sizeof nowait, nowait)) {
        h.failed("start");
        return -1;
    }
    if (isc_dsql_execute_immediate(h.st, &h.db, &h.tr, 0, sql.c_str(), 3, nullptr) ||
        isc_commit_transaction(h.st, &h.tr))
        return h.st[1]; // the held transaction rolls back with h
    h.tr = 0;
    return 0;
}

void sqlexec(const std::string& db, const std::vector<std::string>& statements) {
    Holder h;
    if (!h.attach(db))
        return;
    for (const std::string& s : statements)
        if (!h.once(s))
            return;
}

std::vector<std::string> without(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& drop) {
    std::vector<std::string> kept;
    for (const std::string& l : lines) {
        bool found = false;
        for (const std::string& d : drop)
            found = found || l == d;
        if (!found)
            kept.push_back(l);
    }
    return kept;
}

int countlines(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines)
        n += l == line;
    return n;
}

bool istiming(const std::string& line) {
    static const std::regex re("The tests took [0-9]+\\.[0-9]{6} seconds to complete\\.");
    return std::regex_match(line, re);
}

std::string auditclean(int n) {
    return "audit: " + std::to_string(n) + " checks, 0 failed";
}

std::vector<std::string> txclashsummary(std::vector<int> counts) {
    counts.resize(23);
    std::vector<std::string> l = {"Testcase #Threads #Iterations", "-------- -------- -----------"};
    int total = 0;
    char buf[64];
    for (int c = 1; c <= 22; c++) {
        snprintf(buf, sizeof buf, "TXCLASH%-2d      %3d        %4d", c, counts[c], 100);
        l.push_back(buf);
        total += counts[c];
    }
    l.push_back("-----------------------------");
    l.push_back("Total # of threads: " + std::to_string(total));
    return l;
}

std::vector<std::string> initlines(const RunResult& r) {
    std::vector<std::string> l;
    size_t i = 0;
    while (i < r.lines.size() && r.lines[i].find(" threads initialized") == std::string::npos)
        i++;
    for (i++; i < r.lines.size() && r.lines[i].rfind("Started ", 0) != 0; i++)
        l.push_back(r.lines[i]);
    return l;
}

// The installed Firebird's library folder (plugins/, intl/, firebird.msg): the one the test run
// names, else the one folder under /usr/lib that holds an engine plugin.
static std::string firebirdlibdir() {
    if (const char* d = getenv("TXCLASH_FIREBIRD_LIBDIR"); d && *d)
        return d;
    glob_t g;
    std::string dir;
    if (glob("/usr/lib/*/firebird/*/plugins/libEngine*.so", 0, nullptr, &g) == 0 &&
        g.gl_pathc > 0) {
        dir = g.gl_pathv[0];
        dir = dir.substr(0, dir.rfind("/plugins/"));
    }
    globfree(&g);
    return dir;
}

int enginemajor(const std::string& db) {
    return std::atoi(
        sqlvalue(db, "select rdb$get_context('SYSTEM', 'ENGINE_VERSION') from rdb$database")
            .c_str());
}

std::vector<std::string> quickdeadlocks() {
    // Firebird 4.0 reads its configuration from its package folder only, so its test run lays
    // one configuration over that for every process and names it here; FIREBIRD stays unset
    // (4.0 loads no plugin through a root of links).
    if (const char* fixed = getenv("TXCLASH_ENGINE_CONFIG"); fixed && *fixed) {
        if (readfile(fixed).find("DeadlockTimeout = 1\n") == std::string::npos)
            ADD_FAILURE() << fixed << " does not look for deadlocks after 1 s";
        return {"FIREBIRD"};
    }
    const std::string lib = firebirdlibdir();
    struct stat st;
    if (lib.empty() || stat((lib + "/plugins").c_str(), &st) != 0) {
        ADD_FAILURE() << "no Firebird library folder (plugins/libEngine*.so under /usr/lib)";
        return {};
    }
    std::string root = testdir() + "/fbroot";
    mkdir(root.c_str(), 0755);
    for (const char* f : {"UDF", "intl", "plugins", "lib", "firebird.msg", "plugins.conf"})
        if (access((lib + "/" + f).c_str(), F_OK) == 0 &&
            symlink((lib + "/" + f).c_str(), (root + "/" + f).c_str()) != 0 && errno != EEXIST)
            ADD_FAILURE() << "cannot link " << f;
    std::ofstream(root + "/firebird.conf") << "DeadlockTimeout = 1\n";
    return {"FIREBIRD=" + root};
}
