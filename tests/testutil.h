// Helpers for tests that run the programs as processes against real Firebird databases.
#pragma once

#include <ibase.h>

#include <regex>
#include <string>
#include <vector>

struct RunResult {
    int exitcode = -1; // -1 when the process did not exit normally
    int signal = 0;    // the signal that ended it, if any
    bool timedout = false;
    std::string out, err;
    std::vector<std::string> lines; // standard output split at line feeds, but for:
    std::vector<std::string> audit; // the audit's lines at its end ("audit: ..."), summary last
    std::string verdict;            // the verdict line that ends a run ("verdict: pass"), or ""
    double seconds = 0;
};

// A program started in the background, its output going to files.
struct Child {
    int pid = 0;
    std::string outpath, errpath;
};

// Starts argv[0] with the rest as arguments and extra "NAME=value" settings (a setting given as
// "NAME" alone is removed), standard input from /dev/null.
Child startprog(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// The same with standard error on a pseudo-terminal, as where a person watches: what the program
// writes there reaches errpath (without the terminal's carriage returns) through a thread that
// ends with the program; after waitprog, endterminal waits for it.
Child startonterminal(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {});
void endterminal(const Child& c);
// Whether the child has ended, leaving its status for waitprog.
bool ended(const Child& c);
// Waits for the child, killing it after timeout seconds; seconds counts from this call.
RunResult waitprog(const Child& c, double timeout);
// The whole text of a file, empty when it cannot be read.
std::string readfile(const std::string& path);
// The lines of a text, split at line feeds (a last line without one counts).
std::vector<std::string> splitlines(const std::string& s);
// Waits until the child's standard output (standard error with onstderr) has a whole line
// matching re; false when the time ran out or the child ended first.
bool waitforline(const Child& c, const std::regex& re, double timeout, bool onstderr = false);

// Runs argv[0] with the rest as arguments and extra "NAME=value" settings (a setting given as
// "NAME" alone is removed); kills it after timeout seconds.
RunResult runprog(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeout = 300);

// A new empty directory for the calling test.
std::string testdir();
// Creates an empty database with mkdb in the test's directory; with server set, through the
// loopback server (the returned string is then its connection string).
std::string freshdb(const std::string& name, bool server = false);
// The loopback server's connection prefix ("127.0.0.1/port:"); fails the test when unset.
std::string serverprefix();

// An attachment of the test's own (DBTEST_USER, default sysdba, with DBTEST_PASSWORD) and the
// transaction it holds open, if any, so that a program's statements on the same rows wait for
// it; the end of the object rolls that back and detaches. A failed step is a test failure
// naming it with the server's words, and returns false.
struct Holder {
    ISC_STATUS_ARRAY st = {};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder();
    // extra: more of the attach's parameter block (after the login)
    bool attach(const std::string& path, const std::string& extra = "");
    // Attaches when not attached yet, starts the held transaction (concurrency, write, wait) and
    // runs statements in it.
    bool hold(const std::string& path, const std::vector<std::string>& statements);
    // Runs sql in a transaction of its own and commits it.
    bool once(const std::string& sql);
    // Rows of a query run in a transaction of its own, every column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // Adds "what: the server's message" as a test failure; returns false.
    bool failed(const std::string& what);
};

// Rows of a query, every column as text ("NULL" for null); runs in its own connection.
std::vector<std::vector<std::string>> sqlrows(const std::string& db, const std::string& sql);
// The single value of a one-row, one-column query.
std::string sqlvalue(const std::string& db, const std::string& sql);
// Why this run has no server (scripts/test names it for a Firebird without a server binary),
// or null when it has one.
const char* noserver();
// Ends a test (or the helper it is in) through the server as skipped, saying why, when the run
// has no server.
#define SKIP_WITHOUT_SERVER_IF(cond)                                                               \
    do {                                                                                           \
        if ((cond) && noserver())                                                                  \
            GTEST_SKIP() << noserver();                                                            \
    } while (0)
// The major version of the engine that serves db, as the server reports it (ENGINE_VERSION).
int enginemajor(const std::string& db);
// Runs statements, each in its own transaction; fails the test on error.
void sqlexec(const std::string& db, const std::vector<std::string>& statements);

// Runs sql in a transaction of its own that does not wait for locks and commits it: 0, or the
// first GDS code of the refusal (the transaction then rolled back), -1 when it could not attach.
long sqlnowait(const std::string& db, const std::string& sql);

// Settings for runprog that give the embedded engine a configuration root of its own whose lock
// manager looks for deadlocks after 1 s instead of 10: families whose threads deadlock all the
// time would otherwise wait ten seconds for each.
std::vector<std::string> quickdeadlocks();

// Lines of out that match none of the lines in drop.
std::vector<std::string> without(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& drop);
int countlines(const std::vector<std::string>& lines, const std::string& line);
// txclash's summary table for the given per-case counts (index = case number).
std::vector<std::string> txclashsummary(std::vector<int> counts);
// The lines of a txclash run from the first after the summary up to the start line, exclusive:
// what the initialisers printed (the empty line before "Started" included).
std::vector<std::string> initlines(const RunResult& r);
bool istiming(const std::string& line); // "The tests took N seconds to complete."
// The audit's summary line of a clean run with n checks.
std::string auditclean(int n);

extern const char* txclashbin;
extern const char* mkdbbin;
extern const char* fbquerybin;
extern const char* prep17or18bin;
extern const char* solotabbin;
extern const char* rangesharebin;
extern const char* holddbbin;
