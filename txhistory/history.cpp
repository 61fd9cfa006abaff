// Reading and writing the history format; the reader is a small parser for just this format,
// several times faster than a general JSON library on a million lines.
#include "history.h"

#include <algorithm>
#include <climits>
#include <queue>
#include <tuple>
#include <unordered_map>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

// Each key's values as the file's reads have shown them so far. A read that is a prefix of its
// key's chain has first = -1 - the chain's number until the file ends, when the chains are
// placed into History::values.
struct Chains {
    std::unordered_map<int64_t, int32_t> number; // by key
    std::vector<std::vector<int64_t>> values;
    size_t firstop; // the file's first op
};

struct Parser {
    const char* p;
    const char* end;
    const char* linestart;
    int line;
    std::string why;
    Chains* chains;
    std::vector<int64_t> list; // the read being parsed
};

void skipspace(Parser* ps) {
    while (ps->p < ps->end && (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\r'))
        ps->p++;
}

bool fail(Parser* ps, const char* why) {
    if (ps->why.empty())
        ps->why = why;
    return false;
}

bool expect(Parser* ps, char c) {
    skipspace(ps);
    if (ps->p < ps->end && *ps->p == c) {
        ps->p++;
        return true;
    }
    char msg[64];
    snprintf(msg, sizeof msg, "expected '%c'", c);
    return fail(ps, msg);
}

// True (and past it) when the next character is c.
bool take(Parser* ps, char c) {
    skipspace(ps);
    if (ps->p < ps->end && *ps->p == c) {
        ps->p++;
        return true;
    }
    return false;
}

bool word(Parser* ps, const char* w) {
    size_t n = strlen(w);
    skipspace(ps);
    if (static_cast<size_t>(ps->end - ps->p) >= n && memcmp(ps->p, w, n) == 0) {
        ps->p += n;
        return true;
    }
    return false;
}

// A string as it stands in the text, for the names and words of the format, without a copy.
struct Token {
    const char* p;
    size_t n;
    bool is(const char* w) const { return strlen(w) == n && memcmp(p, w, n) == 0; }
};

bool token(Parser* ps, Token* t) {
    if (!expect(ps, '"'))
        return false;
    const char* s = ps->p;
    while (ps->p < ps->end && *ps->p != '"' && *ps->p != '\n') {
        if (*ps->p == '\\')
            ps->p++;
        ps->p++;
    }
    if (ps->p >= ps->end || *ps->p != '"')
        return fail(ps, "unterminated string");
    *t = {s, static_cast<size_t>(ps->p - s)};
    ps->p++;
    return true;
}

// A string without escapes is all the format has; escapes are accepted and kept as written.
bool string(Parser* ps, std::string* out) {
    Token t;
    if (!token(ps, &t))
        return false;
    if (out)
        out->assign(t.p, t.n);
    return true;
}

bool integer(Parser* ps, int64_t* v) {
    skipspace(ps);
    const char* s = ps->p;
    bool neg = false;
    if (s < ps->end && *s == '-') {
        neg = true;
        s++;
    }
    if (s >= ps->end || *s < '0' || *s > '9')
        return fail(ps, "expected an integer");
    uint64_t n = 0;
    while (s < ps->end && *s >= '0' && *s <= '9') {
        if (n > (UINT64_MAX - 9) / 10)
            return fail(ps, "integer out of range");
        n = n * 10 + (*s - '0');
        s++;
    }
    if (s < ps->end && (*s == '.' || *s == 'e' || *s == 'E'))
        return fail(ps, "expected an integer");
    if (n > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0))
        return fail(ps, "integer out of range");
    *v = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    ps->p = s;
    return true;
}

bool number(Parser* ps, double* v) {
    skipspace(ps);
    // The format's own "%.6f": at most 15 digits, read exactly (an integer over a power of ten
    // is rounded once, as strtod rounds); anything else goes to strtod.
    static const double tens[] = {1,   1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = ps->p;
    bool neg = q < ps->end && *q == '-';
    q += neg;
    uint64_t m = 0;
    int digits = 0, after = 0;
    for (; q < ps->end && *q >= '0' && *q <= '9'; q++, digits++)
        m = m * 10 + (*q - '0');
    bool intpart = digits > 0;
    if (q < ps->end && *q == '.') {
        for (q++; q < ps->end && *q >= '0' && *q <= '9'; q++, digits++, after++)
            m = m * 10 + (*q - '0');
    }
    if (intpart && digits <= 15 && (after > 0 || q[-1] != '.') &&
        !(q < ps->end && (*q == 'e' || *q == 'E'))) {
        double d = static_cast<double>(m) / tens[after];
        *v = neg ? -d : d;
        ps->p = q;
        return true;
    }
    // The text ends with a line feed or the string's terminator, so strtod stops in bounds.
    char* e = nullptr;
    errno = 0;
    double d = strtod(ps->p, &e);
    if (e == ps->p || e > ps->end || errno == ERANGE || !std::isfinite(d))
        return fail(ps, "expected a number");
    *v = d;
    ps->p = e;
    return true;
}

bool skipvalue(Parser* ps, int depth = 0) {
    if (depth > 64)
        return fail(ps, "nested too deeply");
    skipspace(ps);
    if (ps->p >= ps->end)
        return fail(ps, "expected a value");
    char c = *ps->p;
    if (c == '"')
        return string(ps, nullptr);
    if (c == '[' || c == '{') {
        char close = c == '[' ? ']' : '}';
        ps->p++;
        if (take(ps, close))
            return true;
        do {
            if (c == '{' && (!string(ps, nullptr) || !expect(ps, ':')))
                return false;
            if (!skipvalue(ps, depth + 1))
                return false;
        } while (take(ps, ','));
        return expect(ps, close);
    }
    if (word(ps, "true") || word(ps, "false") || word(ps, "null"))
        return true;
    double d;
    return number(ps, &d);
}

// An integer or null (into nowriter-like absent).
bool optinteger(Parser* ps, int64_t* v, bool* isnull) {
    *isnull = word(ps, "null");
    return *isnull || integer(ps, v);
}

bool parseop(Parser* ps, History* h) {
    if (!expect(ps, '['))
        return false;
    Token kind;
    if (!token(ps, &kind) || !expect(ps, ','))
        return false;
    Op op = {};
    op.writer = nowriter;
    op.count = -1;
    op.first = 0;
    if (!integer(ps, &op.key))
        return false;
    if (kind.is("append")) {
        op.read = false;
        if (!expect(ps, ',') || !integer(ps, &op.value))
            return fail(ps, "an append is [\"append\", key, value]");
    } else if (kind.is("read") || kind.is("r")) {
        op.read = true;
        if (!expect(ps, ','))
            return false;
        if (!word(ps, "null")) {
            if (!expect(ps, '['))
                return false;
            ps->list.clear();
            if (!take(ps, ']')) {
                do {
                    int64_t v;
                    if (!integer(ps, &v))
                        return false;
                    ps->list.push_back(v);
                } while (take(ps, ','));
                if (!expect(ps, ']'))
                    return false;
            }
            op.count = static_cast<int32_t>(ps->list.size());
            // A prefix of the key's chain, or one that extends it, is kept in the chain.
            Chains* cs = ps->chains;
            auto [it, fresh] = cs->number.emplace(op.key, static_cast<int32_t>(cs->values.size()));
            if (fresh)
                cs->values.emplace_back();
            std::vector<int64_t>& c = cs->values[it->second];
            size_t n = std::min(c.size(), ps->list.size());
            if (std::equal(ps->list.begin(), ps->list.begin() + n, c.begin())) {
                c.insert(c.end(), ps->list.begin() + n, ps->list.end());
                op.first = -1 - it->second;
            } else {
                op.first = static_cast<int32_t>(h->values.size());
                h->values.insert(h->values.end(), ps->list.begin(), ps->list.end());
            }
        }
        // The writer is optional, as if null.
        if (take(ps, ',')) {
            bool isnull;
            int64_t w = 0;
            if (!optinteger(ps, &w, &isnull))
                return false;
            if (!isnull)
                op.writer = w;
        }
    } else {
        return fail(ps, "an operation is \"append\" or \"read\"");
    }
    if (!expect(ps, ']'))
        return false;
    h->ops.push_back(op);
    return true;
}

// The rest of a header line, after "history": its format number.
bool parseheader(Parser* ps, HistoryHeader* hh) {
    int64_t format;
    if (!integer(ps, &format))
        return false;
    if (format != historyformat)
        return fail(ps, "a history of another format (\"history\" is not 1)");
    *hh = HistoryHeader{true, "", "", "", -1, 0, false};
    while (take(ps, ',')) {
        std::string name;
        if (!string(ps, &name) || !expect(ps, ':'))
            return false;
        if (name == "level" || name == "model" || name == "engine") {
            std::string* to = name == "level"   ? &hh->level
                              : name == "model" ? &hh->model
                                                : &hh->engine;
            if (!word(ps, "null") && !string(ps, to))
                return false;
        } else if (name == "nowait") {
            if (word(ps, "true"))
                hh->nowait = 1;
            else if (word(ps, "false"))
                hh->nowait = 0;
            else if (!word(ps, "null"))
                return fail(ps, "nowait is true or false");
        } else if (name == "seed") {
            int64_t v;
            if (!word(ps, "null")) {
                if (!integer(ps, &v))
                    return false;
                hh->seed = v;
                hh->seeded = true;
            }
        } else if (!skipvalue(ps)) {
            return false;
        }
    }
    return expect(ps, '}');
}

// One line: the header (only as the file's first line), a fault's line, or a transaction.
bool parseline(Parser* ps, History* h, int32_t file, bool first) {
    Txn t = {};
    t.file = file;
    t.line = ps->line;
    t.process = -1;
    t.start = t.end = NAN;
    t.firstop = static_cast<int32_t>(h->ops.size());
    bool hasid = false, hasstatus = false, hasops = false;
    if (!expect(ps, '{'))
        return false;
    if (!take(ps, '}')) {
        bool leading = true;
        do {
            Token name;
            if (!token(ps, &name) || !expect(ps, ':'))
                return false;
            // The kind of a line other than a transaction is its first name.
            if (leading && name.is("history")) {
                if (!first)
                    return fail(ps, "a \"history\" line is only the file's first");
                return parseheader(ps, &h->headers[file]);
            }
            if (leading && name.is("nemesis")) {
                h->nemesis++;
                if (!skipvalue(ps))
                    return false;
                while (take(ps, ',')) {
                    if (!string(ps, nullptr) || !expect(ps, ':') || !skipvalue(ps))
                        return false;
                }
                return expect(ps, '}');
            }
            leading = false;
            if (name.is("id")) {
                hasid = integer(ps, &t.id);
                if (!hasid)
                    return false;
            } else if (name.is("process")) {
                int64_t v;
                if (!integer(ps, &v))
                    return false;
                if (v < 0 || v > INT32_MAX)
                    return fail(ps, "process out of range");
                t.process = static_cast<int32_t>(v);
            } else if (name.is("start")) {
                if (!word(ps, "null") && !number(ps, &t.start))
                    return false;
            } else if (name.is("end")) {
                if (!word(ps, "null") && !number(ps, &t.end))
                    return false;
            } else if (name.is("status")) {
                Token s;
                if (!token(ps, &s))
                    return false;
                if (s.is("committed"))
                    t.status = Committed;
                else if (s.is("aborted"))
                    t.status = Aborted;
                else if (s.is("unknown"))
                    t.status = Unknown;
                else
                    return fail(ps, "status is \"committed\", \"aborted\" or \"unknown\"");
                hasstatus = true;
            } else if (name.is("final")) {
                if (word(ps, "true"))
                    t.final = true;
                else if (!word(ps, "false"))
                    return fail(ps, "final is true or false");
            } else if (name.is("ops")) {
                if (hasops)
                    return fail(ps, "ops given twice");
                hasops = true;
                if (!expect(ps, '['))
                    return false;
                if (!take(ps, ']')) {
                    do {
                        if (!parseop(ps, h))
                            return false;
                    } while (take(ps, ','));
                    if (!expect(ps, ']'))
                        return false;
                }
            } else if (!skipvalue(ps)) {
                return false;
            }
        } while (take(ps, ','));
        if (!expect(ps, '}'))
            return false;
    }
    if (!hasid)
        return fail(ps, "no \"id\"");
    if (!hasstatus)
        return fail(ps, "no \"status\"");
    if (!hasops)
        return fail(ps, "no \"ops\"");
    if (!std::isnan(t.start) && !std::isnan(t.end) && t.end < t.start)
        return fail(ps, "\"end\" is before \"start\"");
    t.nops = static_cast<int32_t>(h->ops.size()) - t.firstop;
    h->txns.push_back(t);
    return true;
}

} // namespace

// Each chain's values go after the others, and its reads point at them.
static void placechains(Chains* chains, History* h) {
    std::vector<int32_t> at(chains->values.size());
    for (size_t i = 0; i < chains->values.size(); i++) {
        at[i] = static_cast<int32_t>(h->values.size());
        h->values.insert(h->values.end(), chains->values[i].begin(), chains->values[i].end());
        std::vector<int64_t>().swap(chains->values[i]);
    }
    for (size_t i = chains->firstop; i < h->ops.size(); i++)
        if (h->ops[i].read && h->ops[i].first < 0)
            h->ops[i].first = at[-1 - h->ops[i].first];
    *chains = Chains{{}, {}, h->ops.size()};
}

// Parses the lines of text, the first of which is line *line of file number file; *line ends as
// the number of the line after them. The text ends with a line feed or a terminator.
static bool parselines(const char* name, int32_t file, const char* text, size_t len, int* line,
                       bool* first, Chains* chains, History* h, std::string* error) {
    Parser ps = {text, text + len, text, *line, "", chains, {}};
    while (ps.p < ps.end) {
        const char* nl = static_cast<const char*>(memchr(ps.p, '\n', ps.end - ps.p));
        const char* lineend = nl ? nl : ps.end;
        ps.linestart = ps.p;
        skipspace(&ps);
        if (ps.p < lineend) {
            const char* saveend = ps.end;
            ps.end = lineend;
            bool ok = parseline(&ps, h, file, *first);
            *first = false;
            if (ok) {
                skipspace(&ps);
                if (ps.p != lineend)
                    ok = fail(&ps, "text after the line's object");
            }
            ps.end = saveend;
            if (!ok) {
                char msg[64];
                snprintf(msg, sizeof msg, ":%d:%d: ", ps.line,
                         static_cast<int>(ps.p - ps.linestart) + 1);
                *error = name + std::string(msg) + ps.why;
                return false;
            }
        }
        ps.p = nl ? nl + 1 : ps.end;
        ps.line++;
    }
    *line = ps.line;
    return true;
}

bool parsehistory(const char* name, const char* text, size_t len, History* h, std::string* error) {
    int32_t file = static_cast<int32_t>(h->files.size());
    h->files.push_back(name);
    h->headers.push_back({});
    // A copy, so that the number reader always meets a terminator.
    std::string copy(text, len);
    int line = 1;
    bool first = true;
    Chains chains{{}, {}, h->ops.size()};
    bool ok = parselines(name, file, copy.c_str(), copy.size(), &line, &first, &chains, h, error);
    placechains(&chains, h);
    return ok;
}

bool readhistory(const char* path, History* h, std::string* error) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    int32_t file = static_cast<int32_t>(h->files.size());
    h->files.push_back(path);
    h->headers.push_back({});
    bool first = true;
    Chains chains{{}, {}, h->ops.size()};
    // Room for the usual shape of a line (about 120 bytes, 5 operations, 10 values read).
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        if (size > 0) {
            h->txns.reserve(h->txns.size() + size / 100);
            h->ops.reserve(h->ops.size() + size / 20);
            h->values.reserve(h->values.size() + size / 200);
        }
        rewind(f);
    }
    // Whole lines a block at a time, so that a large file is never all in memory; the block is
    // never cleared, only read into.
    const size_t block = 8 << 20;
    std::vector<char> buf;
    size_t have = 0; // bytes of a line cut at the end of the last block, at the start
    int line = 1;
    bool ok = true;
    for (;;) {
        if (buf.size() < have + block + 1)
            buf = [&] {
                std::vector<char> b;
                b.reserve(have + block + 1);
                b.insert(b.end(), buf.begin(), buf.begin() + have);
                b.resize(have + block + 1);
                return b;
            }();
        size_t n = fread(buf.data() + have, 1, block, f);
        size_t len = have + n;
        bool last = n == 0;
        size_t upto = len;
        if (!last) {
            const char* nl = static_cast<const char*>(memrchr(buf.data(), '\n', len));
            if (!nl) {
                have = len;
                continue;
            }
            upto = nl - buf.data() + 1;
        }
        // The number reader needs a terminator after the last line.
        char saved = buf[upto];
        buf[upto] = '\0';
        ok = parselines(path, file, buf.data(), upto, &line, &first, &chains, h, error);
        buf[upto] = saved;
        if (!ok || last)
            break;
        memmove(buf.data(), buf.data() + upto, len - upto);
        have = len - upto;
    }
    placechains(&chains, h);
    // The chains' and the blocks' memory goes back to the system, not only to the heap.
    malloc_trim(0);
    if (ok && ferror(f)) {
        *error = std::string(path) + ": could not be read";
        ok = false;
    }
    fclose(f);
    return ok;
}

const char* statusname(TxnStatus s) {
    switch (s) {
    case Committed:
        return "committed";
    case Aborted:
        return "aborted";
    case Unknown:
        return "unknown";
    }
    return "unknown";
}

void writeheader(FILE* f, const HistoryHeader* hh) {
    auto text = [](const std::string& v) { return v.empty() ? "null" : "\"" + v + "\""; };
    fprintf(f, "{\"history\": %d, \"level\": %s, \"model\": %s, \"engine\": %s, \"nowait\": %s",
            historyformat, text(hh->level).c_str(), text(hh->model).c_str(),
            text(hh->engine).c_str(),
            hh->nowait < 0 ? "null"
            : hh->nowait   ? "true"
                           : "false");
    if (hh->seeded)
        fprintf(f, ", \"seed\": %lld", hh->seed);
    else
        fprintf(f, ", \"seed\": null");
    fprintf(f, "}\n");
}

void writetxn(FILE* f, const History* h, const Txn* t) {
    fprintf(f, "{\"id\": %lld, \"process\": %d, \"start\": %.6f, \"end\": %.6f, \"status\": \"%s\"",
            static_cast<long long>(t->id), t->process, t->start, t->end, statusname(t->status));
    if (t->final)
        fprintf(f, ", \"final\": true");
    fprintf(f, ", \"ops\": [");
    for (int i = 0; i < t->nops; i++) {
        const Op& op = h->ops[t->firstop + i];
        if (i)
            fprintf(f, ", ");
        if (!op.read) {
            fprintf(f, "[\"append\", %lld, %lld]", static_cast<long long>(op.key),
                    static_cast<long long>(op.value));
            continue;
        }
        fprintf(f, "[\"read\", %lld, ", static_cast<long long>(op.key));
        if (op.count < 0) {
            fprintf(f, "null");
        } else {
            fprintf(f, "[");
            for (int j = 0; j < op.count; j++)
                fprintf(f, j ? ", %lld" : "%lld", static_cast<long long>(h->values[op.first + j]));
            fprintf(f, "]");
        }
        if (op.writer == nowriter)
            fprintf(f, ", null]");
        else
            fprintf(f, ", %lld]", static_cast<long long>(op.writer));
    }
    fprintf(f, "]}\n");
}

// The micro-operations of an EDN transaction; reads' lists only in the completion.
static void ednops(FILE* f, const History* h, const Txn* t, bool withlists) {
    fprintf(f, "[");
    for (int i = 0; i < t->nops; i++) {
        const Op& op = h->ops[t->firstop + i];
        if (i)
            fprintf(f, " ");
        if (!op.read) {
            fprintf(f, "[:append %lld %lld]", static_cast<long long>(op.key),
                    static_cast<long long>(op.value));
            continue;
        }
        fprintf(f, "[:r %lld ", static_cast<long long>(op.key));
        if (!withlists || op.count < 0) {
            fprintf(f, "nil]");
            continue;
        }
        fprintf(f, "[");
        for (int j = 0; j < op.count; j++)
            fprintf(f, j ? " %lld" : "%lld", static_cast<long long>(h->values[op.first + j]));
        fprintf(f, "]]");
    }
    fprintf(f, "]");
}

void writeedn(FILE* f, const History* h) {
    // One stream of events per process, in its sequence: each transaction's invocation, then
    // its completion, so that every completion comes before the process's next invocation. The
    // streams are merged by time, an invocation before a completion of the same nanosecond, so
    // that concurrency is never hidden.
    std::vector<int32_t> order(h->txns.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<int32_t>(i);
    std::stable_sort(order.begin(), order.end(), [h](int32_t a, int32_t b) {
        const Txn &x = h->txns[a], &y = h->txns[b];
        if (x.file != y.file)
            return x.file < y.file;
        if (x.process != y.process)
            return x.process < y.process;
        return x.line < y.line;
    });
    struct Stream {
        size_t next, end; // positions in order; an event is 2 * position + completion
        long long last;   // the stream's last time, so that its times never go back
    };
    std::vector<Stream> streams;
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        const Txn& x = h->txns[order[i]];
        while (j < order.size() && h->txns[order[j]].file == x.file &&
               h->txns[order[j]].process == x.process)
            j++;
        streams.push_back({2 * i, 2 * j, LLONG_MIN});
        i = j;
    }
    auto timeof = [&](const Stream& s) {
        const Txn& t = h->txns[order[s.next / 2]];
        double v = s.next % 2 ? t.end : t.start;
        long long ns = std::isnan(v) ? s.last : std::llround(v * 1e9);
        return std::max(ns, s.last == LLONG_MIN ? ns : s.last);
    };
    // A heap of the streams by their next event: (time, completion, stream).
    typedef std::tuple<long long, int, size_t> Head;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (size_t k = 0; k < streams.size(); k++)
        heads.push({timeof(streams[k]), 0, k});
    long long index = 0;
    while (!heads.empty()) {
        auto [time, completion, k] = heads.top();
        heads.pop();
        Stream& s = streams[k];
        const Txn* t = &h->txns[order[s.next / 2]];
        const char* type = !completion              ? ":invoke"
                           : t->status == Committed ? ":ok"
                           : t->status == Aborted   ? ":fail"
                                                    : ":info";
        fprintf(f, "{:type %s, :f :txn, :value ", type);
        ednops(f, h, t, completion && t->status == Committed);
        fprintf(f, ", :process %d, :time %lld, :index %lld}\n", t->process,
                time == LLONG_MIN ? 0 : time, index++);
        s.last = time;
        if (++s.next < s.end)
            heads.push({timeof(s), static_cast<int>(s.next % 2), k});
    }
}
