// Reading and writing the history format; the reader is a small parser for just this format,
// several times faster than a general JSON library on a million lines.
#include "history.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct Parser {
    const char* p;
    const char* end;
    const char* linestart;
    int line;
    std::string why;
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

// A string without escapes is all the format has; escapes are accepted and kept as written.
bool string(Parser* ps, std::string* out) {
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
    if (out)
        out->assign(s, ps->p - s);
    ps->p++;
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
    std::string kind;
    if (!string(ps, &kind) || !expect(ps, ','))
        return false;
    Op op = {};
    op.writer = nowriter;
    op.count = -1;
    if (!integer(ps, &op.key))
        return false;
    if (kind == "append") {
        op.read = false;
        if (!expect(ps, ',') || !integer(ps, &op.value))
            return fail(ps, "an append is [\"append\", key, value]");
    } else if (kind == "read" || kind == "r") {
        op.read = true;
        if (!expect(ps, ','))
            return false;
        if (!word(ps, "null")) {
            if (!expect(ps, '['))
                return false;
            op.first = static_cast<int32_t>(h->values.size());
            op.count = 0;
            if (!take(ps, ']')) {
                do {
                    int64_t v;
                    if (!integer(ps, &v))
                        return false;
                    h->values.push_back(v);
                    op.count++;
                } while (take(ps, ','));
                if (!expect(ps, ']'))
                    return false;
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

bool parseline(Parser* ps, History* h, int32_t file) {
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
        do {
            std::string name;
            if (!string(ps, &name) || !expect(ps, ':'))
                return false;
            if (name == "id") {
                hasid = integer(ps, &t.id);
                if (!hasid)
                    return false;
            } else if (name == "process") {
                int64_t v;
                if (!integer(ps, &v))
                    return false;
                if (v < 0 || v > INT32_MAX)
                    return fail(ps, "process out of range");
                t.process = static_cast<int32_t>(v);
            } else if (name == "start") {
                if (!word(ps, "null") && !number(ps, &t.start))
                    return false;
            } else if (name == "end") {
                if (!word(ps, "null") && !number(ps, &t.end))
                    return false;
            } else if (name == "status") {
                std::string s;
                if (!string(ps, &s))
                    return false;
                if (s == "committed")
                    t.status = Committed;
                else if (s == "aborted")
                    t.status = Aborted;
                else if (s == "unknown")
                    t.status = Unknown;
                else
                    return fail(ps, "status is \"committed\", \"aborted\" or \"unknown\"");
                hasstatus = true;
            } else if (name == "final") {
                if (word(ps, "true"))
                    t.final = true;
                else if (!word(ps, "false"))
                    return fail(ps, "final is true or false");
            } else if (name == "replica") {
                std::string r;
                if (!string(ps, &r))
                    return false;
                if (r.empty())
                    return fail(ps, "replica is a replica's name");
                if (h->replicas.size() >= INT16_MAX && replicanumber(h, r) == 0)
                    return fail(ps, "too many replicas");
                t.replica = replicanumber(h, r);
            } else if (name == "ops") {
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

int16_t replicanumber(History* h, const std::string& name) {
    for (size_t i = 0; i < h->replicas.size(); i++)
        if (h->replicas[i] == name)
            return static_cast<int16_t>(i + 1);
    if (h->replicas.size() >= INT16_MAX)
        return 0;
    h->replicas.push_back(name);
    return static_cast<int16_t>(h->replicas.size());
}

// Parses the lines of text, the first of which is line *line of file number file; *line ends as
// the number of the line after them. The text ends with a line feed or a terminator.
static bool parselines(const char* name, int32_t file, const char* text, size_t len, int* line,
                       History* h, std::string* error) {
    Parser ps = {text, text + len, text, *line, ""};
    while (ps.p < ps.end) {
        const char* nl = static_cast<const char*>(memchr(ps.p, '\n', ps.end - ps.p));
        const char* lineend = nl ? nl : ps.end;
        ps.linestart = ps.p;
        skipspace(&ps);
        if (ps.p < lineend) {
            const char* saveend = ps.end;
            ps.end = lineend;
            bool ok = parseline(&ps, h, file);
            if (ok) {
                skipspace(&ps);
                if (ps.p != lineend)
                    ok = fail(&ps, "text after the transaction");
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
    // A copy, so that the number reader always meets a terminator.
    std::string copy(text, len);
    int line = 1;
    return parselines(name, file, copy.c_str(), copy.size(), &line, h, error);
}

bool readhistory(const char* path, History* h, std::string* error) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }
    int32_t file = static_cast<int32_t>(h->files.size());
    h->files.push_back(path);
    // Room for the usual shape of a line (about 120 bytes, 5 operations, 10 values read).
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        if (size > 0) {
            h->txns.reserve(h->txns.size() + size / 100);
            h->ops.reserve(h->ops.size() + size / 20);
            h->values.reserve(h->values.size() + size / 10);
        }
        rewind(f);
    }
    // Whole lines a block at a time, so that a large file is never all in memory.
    const size_t block = 8 << 20;
    std::string text;
    int line = 1;
    bool ok = true;
    for (;;) {
        size_t have = text.size();
        text.resize(have + block);
        size_t n = fread(&text[have], 1, block, f);
        text.resize(have + n);
        bool last = n == 0;
        size_t upto = last ? text.size() : text.rfind('\n');
        if (upto == std::string::npos)
            continue;
        if (!last)
            upto++;
        // In place: the block ends with a line feed, or (the last) with the string's terminator.
        ok = parselines(path, file, text.data(), upto, &line, h, error);
        if (!ok)
            break;
        text.erase(0, upto);
        if (last)
            break;
    }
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

void writetxn(FILE* f, const History* h, const Txn* t) {
    fprintf(f, "{\"id\": %lld, \"process\": %d, \"start\": %.6f, \"end\": %.6f, \"status\": \"%s\"",
            static_cast<long long>(t->id), t->process, t->start, t->end, statusname(t->status));
    if (t->final)
        fprintf(f, ", \"final\": true");
    if (t->replica > 0)
        fprintf(f, ", \"replica\": \"%s\"", h->replicas[t->replica - 1].c_str());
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
    // Both events of every transaction, in time order: Elle reads concurrency from that order.
    struct Event {
        double time;
        int32_t txn;
        bool completion;
    };
    std::vector<Event> events;
    events.reserve(h->txns.size() * 2);
    for (size_t i = 0; i < h->txns.size(); i++) {
        const Txn& t = h->txns[i];
        events.push_back({t.start, static_cast<int32_t>(i), false});
        events.push_back({t.end, static_cast<int32_t>(i), true});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.time < b.time || (a.time == b.time && !a.completion && b.completion);
    });
    long long index = 0;
    for (const Event& e : events) {
        const Txn* t = &h->txns[e.txn];
        const char* type = !e.completion            ? ":invoke"
                           : t->status == Committed ? ":ok"
                           : t->status == Aborted   ? ":fail"
                                                    : ":info";
        fprintf(f, "{:type %s, :f :txn, :value ", type);
        ednops(f, h, t, e.completion && t->status == Committed);
        fprintf(f, ", :process %d, :time %lld, :index %lld}\n", t->process,
                static_cast<long long>(std::llround(e.time * 1e9)), index++);
    }
}
