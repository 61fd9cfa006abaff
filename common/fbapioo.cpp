// The object-oriented way into libfbclient: attachments, transactions, statements and cursors
// through IProvider, IAttachment, ITransaction, IStatement and IResultSet, behind ISC handles.
//
// Why: every isc_dsql_fetch allocates and frees from the library's one process-wide memory pool,
// whose mutex all threads share; IResultSet::fetchNext into a message buffer laid out once per
// prepare does not. A handle is the number of a slot in a fixed table of its kind; a slot is only
// ever used by the thread that holds its handle. Each call's IStatus error vector is copied into
// the caller's status vector, its texts into a ring of their own, so that the ISC status
// functions (isc_print_status, isc_sqlcode) read it as they read the ISC calls' vectors.
// Rows and parameters move between the message buffers and the caller's XSQLDA in the statement's
// own types: a caller's change of sqltype is not honoured.
#include "fbapi.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <firebird/Interface.h>

using Firebird::CheckStatusWrapper;
using Firebird::IAttachment;
using Firebird::IMaster;
using Firebird::IMessageMetadata;
using Firebird::IProvider;
using Firebird::IResultSet;
using Firebird::IStatement;
using Firebird::IStatus;
using Firebird::ITransaction;

static IMaster* master() {
    static IMaster* m = Firebird::fb_get_master_interface();
    return m;
}

static IProvider* provider() {
    static IProvider* p = master()->getDispatcher();
    return p;
}

// One status object per thread, made once: creating one per call would allocate from the pool.
struct ThreadStatus {
    IStatus* status;
    CheckStatusWrapper wrapper;
    ThreadStatus() : status(master()->getStatus()), wrapper(status) {}
    ~ThreadStatus() { status->dispose(); }
};

static CheckStatusWrapper* threadstatus() {
    thread_local ThreadStatus s;
    return &s.wrapper;
}

static bool failed(CheckStatusWrapper* st) {
    return (st->getState() & IStatus::STATE_ERRORS) != 0;
}

// Texts of copied error vectors. They stay readable until another 256 KB of error text has been
// copied, far longer than a fatal report needs to print them.
static char ring[256 * 1024];
static std::atomic<size_t> ringat{0};
const size_t keptmax = 1024; // longer texts are cut

static const char* keep(const char* s, size_t len) {
    if (s == nullptr)
        return "";
    if (len > keptmax - 1)
        len = keptmax - 1;
    size_t at;
    do
        at = ringat.fetch_add(len + 1, std::memory_order_relaxed) % sizeof ring;
    while (at + len + 1 > sizeof ring);
    memcpy(ring + at, s, len);
    ring[at + len] = '\0';
    return ring + at;
}

// Copies the error vector into status, whole error clusters only, and returns its code.
static ISC_STATUS tovector(ISC_STATUS* status, CheckStatusWrapper* st) {
    const intptr_t* in = st->getErrors();
    int o = 0;
    int cluster = 0; // where the error being copied starts
    for (const intptr_t* p = in; p && *p != isc_arg_end;) {
        intptr_t arg = p[0];
        if (arg == isc_arg_gds || arg == isc_arg_warning)
            cluster = o;
        if (o + 2 >= ISC_STATUS_LENGTH) {
            if (cluster > 0)
                o = cluster;
            break;
        }
        switch (arg) {
        case isc_arg_cstring:
            status[o] = isc_arg_string;
            status[o + 1] =
                reinterpret_cast<ISC_STATUS>(keep(reinterpret_cast<const char*>(p[2]), p[1]));
            p += 3;
            break;
        case isc_arg_string:
        case isc_arg_interpreted:
        case isc_arg_sql_state: {
            const char* s = reinterpret_cast<const char*>(p[1]);
            status[o] = arg;
            status[o + 1] = reinterpret_cast<ISC_STATUS>(keep(s, s ? strlen(s) : 0));
            p += 2;
            break;
        }
        default:
            status[o] = arg;
            status[o + 1] = p[1];
            p += 2;
            break;
        }
        o += 2;
    }
    if (o == 0) {
        // A failure without a vector must still read as one.
        status[0] = isc_arg_gds;
        status[1] = isc_random;
        status[2] = isc_arg_end;
        return status[1];
    }
    status[o] = isc_arg_end;
    return status[1];
}

static ISC_STATUS fail(ISC_STATUS* status, ISC_STATUS code) {
    status[0] = isc_arg_gds;
    status[1] = code;
    status[2] = isc_arg_end;
    return code;
}

// A DSQL refusal in the form the ISC calls give it: the SQL code, then the errors.
static ISC_STATUS failsql(ISC_STATUS* status, ISC_STATUS sqlcode, ISC_STATUS code,
                          ISC_STATUS detail = 0) {
    int o = 0;
    status[o++] = isc_arg_gds;
    status[o++] = isc_sqlerr;
    status[o++] = isc_arg_number;
    status[o++] = sqlcode;
    status[o++] = isc_arg_gds;
    status[o++] = code;
    if (detail) {
        status[o++] = isc_arg_gds;
        status[o++] = detail;
    }
    status[o] = isc_arg_end;
    return status[1];
}

static ISC_STATUS ok(ISC_STATUS* status) {
    status[0] = isc_arg_gds;
    status[1] = 0;
    status[2] = isc_arg_end;
    return 0;
}

static ISC_STATUS nofreeslot(ISC_STATUS* status) {
    status[0] = isc_arg_gds;
    status[1] = isc_imp_exc;
    status[2] = isc_arg_gds;
    status[3] = isc_random;
    status[4] = isc_arg_string;
    status[5] = reinterpret_cast<ISC_STATUS>("no free handle of the object-oriented client path");
    status[6] = isc_arg_end;
    return status[1];
}

const unsigned slotcount = 1024;

struct DbSlot {
    std::atomic<bool> used;
    IAttachment* att;
};

struct TrSlot {
    std::atomic<bool> used;
    ITransaction* tra;
    unsigned cursors; // the first statement with a cursor open in this transaction, 0: none
};

struct StmtSlot {
    std::atomic<bool> used;
    IAttachment* att;
    IStatement* stmt; // null until prepared
    IMessageMetadata* outmeta;
    IMessageMetadata* inmeta;
    unsigned char* outbuf;
    unsigned outcap;
    unsigned char* inbuf;
    unsigned incap;
    bool select; // executing opens a cursor
    IResultSet* cursor;
    unsigned cursortr;   // the transaction the cursor is open in
    unsigned nextcursor; // the next statement with a cursor open in that transaction
};

static DbSlot dbslots[slotcount];
static TrSlot trslots[slotcount];
static StmtSlot stmtslots[slotcount];

template <class Slot> static unsigned claim(Slot* slots) {
    for (unsigned i = 0; i < slotcount; i++) {
        bool free = false;
        if (!slots[i].used.load(std::memory_order_relaxed) &&
            slots[i].used.compare_exchange_strong(free, true, std::memory_order_acquire))
            return i + 1;
    }
    return 0;
}

template <class Slot> static void unclaim(Slot* slots, unsigned h) {
    slots[h - 1].used.store(false, std::memory_order_release);
}

template <class Slot> static Slot* slotof(Slot* slots, unsigned h) {
    if (h == 0 || h > slotcount || !slots[h - 1].used.load(std::memory_order_relaxed))
        return nullptr;
    return &slots[h - 1];
}

static ISC_STATUS attach(ISC_STATUS* status, const char* dbpath, isc_db_handle* db, short dpblen,
                         const char* dpb) {
    if (*db != 0)
        return fail(status, isc_bad_db_handle);
    CheckStatusWrapper* st = threadstatus();
    IAttachment* att = provider()->attachDatabase(st, dbpath, static_cast<unsigned>(dpblen),
                                                  reinterpret_cast<const unsigned char*>(dpb));
    if (failed(st))
        return tovector(status, st);
    unsigned h = claim(dbslots);
    if (h == 0) {
        att->detach(st);
        return nofreeslot(status);
    }
    dbslots[h - 1].att = att;
    *db = h;
    return ok(status);
}

static ISC_STATUS detach(ISC_STATUS* status, isc_db_handle* db) {
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    CheckStatusWrapper* st = threadstatus();
    d->att->detach(st);
    if (failed(st))
        return tovector(status, st);
    d->att = nullptr;
    unclaim(dbslots, *db);
    *db = 0;
    return ok(status);
}

static ISC_STATUS start(ISC_STATUS* status, isc_tr_handle* tr, isc_db_handle* db,
                        unsigned short tpblen, const char* tpb) {
    if (*tr != 0)
        return fail(status, isc_bad_trans_handle);
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    CheckStatusWrapper* st = threadstatus();
    ITransaction* tra =
        d->att->startTransaction(st, tpblen, reinterpret_cast<const unsigned char*>(tpb));
    if (failed(st))
        return tovector(status, st);
    unsigned h = claim(trslots);
    if (h == 0) {
        tra->rollback(st);
        return nofreeslot(status);
    }
    trslots[h - 1].tra = tra;
    trslots[h - 1].cursors = 0;
    *tr = h;
    return ok(status);
}

static void unlinkcursor(StmtSlot* s, unsigned stmth) {
    TrSlot* t = slotof(trslots, s->cursortr);
    if (t == nullptr)
        return;
    for (unsigned* at = &t->cursors; *at != 0; at = &stmtslots[*at - 1].nextcursor)
        if (*at == stmth) {
            *at = s->nextcursor;
            break;
        }
    s->cursortr = 0;
    s->nextcursor = 0;
}

// Closes the statement's cursor; a cursor that cannot be closed is let go all the same.
static void dropcursor(StmtSlot* s, unsigned stmth, CheckStatusWrapper* st) {
    if (s->cursor == nullptr)
        return;
    s->cursor->close(st);
    if (failed(st))
        s->cursor->release();
    s->cursor = nullptr;
    unlinkcursor(s, stmth);
}

// Ending a transaction ends its cursors, as the ISC calls do.
static ISC_STATUS endtran(ISC_STATUS* status, isc_tr_handle* tr, bool commit) {
    TrSlot* t = slotof(trslots, *tr);
    if (t == nullptr)
        return fail(status, isc_bad_trans_handle);
    CheckStatusWrapper* st = threadstatus();
    while (t->cursors != 0)
        dropcursor(&stmtslots[t->cursors - 1], t->cursors, st);
    if (commit)
        t->tra->commit(st);
    else
        t->tra->rollback(st);
    if (failed(st))
        return tovector(status, st);
    t->tra = nullptr;
    unclaim(trslots, *tr);
    *tr = 0;
    return ok(status);
}

static ISC_STATUS commit(ISC_STATUS* status, isc_tr_handle* tr) {
    return endtran(status, tr, true);
}

static ISC_STATUS rollback(ISC_STATUS* status, isc_tr_handle* tr) {
    return endtran(status, tr, false);
}

static ISC_STATUS allocstmt(ISC_STATUS* status, isc_db_handle* db, isc_stmt_handle* stmt) {
    if (*stmt != 0)
        return fail(status, isc_bad_stmt_handle);
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    unsigned h = claim(stmtslots);
    if (h == 0)
        return nofreeslot(status);
    StmtSlot* s = &stmtslots[h - 1];
    s->att = d->att;
    s->stmt = nullptr;
    s->outmeta = s->inmeta = nullptr;
    s->outbuf = s->inbuf = nullptr;
    s->outcap = s->incap = 0;
    s->select = false;
    s->cursor = nullptr;
    s->cursortr = s->nextcursor = 0;
    *stmt = h;
    return ok(status);
}

// Lets go of the prepared statement, keeping the buffers for the next prepare; false (with the
// error in st) when the server refused to free it, which lets go of it all the same.
static bool unprepare(StmtSlot* s, unsigned stmth, CheckStatusWrapper* st) {
    dropcursor(s, stmth, st);
    if (s->outmeta)
        s->outmeta->release();
    if (s->inmeta)
        s->inmeta->release();
    s->outmeta = s->inmeta = nullptr;
    bool freed = true;
    if (s->stmt) {
        s->stmt->free(st);
        freed = !failed(st);
        if (!freed)
            s->stmt->release();
    }
    s->stmt = nullptr;
    return freed;
}

static ISC_STATUS freestmt(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short option) {
    StmtSlot* s = slotof(stmtslots, *stmt);
    if (s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    CheckStatusWrapper* st = threadstatus();
    if (option == DSQL_close) {
        if (s->cursor == nullptr)
            return fail(status, isc_dsql_cursor_close_err);
        s->cursor->close(st);
        if (failed(st))
            return tovector(status, st);
        s->cursor = nullptr;
        unlinkcursor(s, *stmt);
        return ok(status);
    }
    bool freed = unprepare(s, *stmt, st);
    free(s->outbuf);
    free(s->inbuf);
    s->outbuf = s->inbuf = nullptr;
    s->att = nullptr;
    unclaim(stmtslots, *stmt);
    *stmt = 0;
    return freed ? ok(status) : tovector(status, st);
}

// Grows *buf to hold len bytes; false when memory runs out.
static bool fit(unsigned char** buf, unsigned* cap, unsigned len) {
    if (len <= *cap && *buf)
        return true;
    unsigned char* b = static_cast<unsigned char*>(realloc(*buf, len ? len : 1));
    if (b == nullptr)
        return false;
    *buf = b;
    *cap = len;
    return true;
}

static ISC_STATUS prepare(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                          const char* sql) {
    StmtSlot* s = slotof(stmtslots, *stmt);
    if (s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    TrSlot* t = slotof(trslots, *tr);
    if (*tr != 0 && t == nullptr)
        return fail(status, isc_bad_trans_handle);
    CheckStatusWrapper* st = threadstatus();
    // Preparing a handle again replaces what it held, as isc_dsql_prepare does.
    unprepare(s, *stmt, st);
    IStatement* p = s->att->prepare(st, t ? t->tra : nullptr, static_cast<unsigned>(strlen(sql)),
                                    sql, SQL_DIALECT_V6, IStatement::PREPARE_PREFETCH_METADATA);
    if (failed(st))
        return tovector(status, st);
    s->stmt = p;
    unsigned type = p->getType(st);
    if (!failed(st))
        s->outmeta = p->getOutputMetadata(st);
    if (!failed(st))
        s->inmeta = p->getInputMetadata(st);
    unsigned outlen = 0, inlen = 0;
    if (!failed(st))
        outlen = s->outmeta->getMessageLength(st);
    if (!failed(st))
        inlen = s->inmeta->getMessageLength(st);
    if (failed(st))
        return tovector(status, st);
    if (!fit(&s->outbuf, &s->outcap, outlen) || !fit(&s->inbuf, &s->incap, inlen))
        return fail(status, isc_virmemexh);
    s->select = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    return ok(status);
}

static void name(const char* from, ISC_SHORT* len, char* to, size_t size) {
    size_t n = from ? strlen(from) : 0;
    if (n > size)
        n = size;
    if (n)
        memcpy(to, from, n);
    *len = static_cast<ISC_SHORT>(n);
}

static ISC_STATUS describe(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda, int input) {
    StmtSlot* s = slotof(stmtslots, *stmt);
    if (s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    if (s->stmt == nullptr)
        return fail(status, isc_info_unprepared_stmt);
    if (sqlda == nullptr || sqlda->version != SQLDA_VERSION1)
        return fail(status, isc_dsql_sqlda_err);
    IMessageMetadata* m = input ? s->inmeta : s->outmeta;
    CheckStatusWrapper* st = threadstatus();
    unsigned n = m->getCount(st);
    sqlda->sqld = static_cast<ISC_SHORT>(n);
    for (unsigned i = 0; i < n && i < static_cast<unsigned>(sqlda->sqln) && !failed(st); i++) {
        XSQLVAR* v = &sqlda->sqlvar[i];
        unsigned type = m->getType(st, i);
        bool nullable = m->isNullable(st, i);
        v->sqltype = static_cast<ISC_SHORT>(type | (nullable ? 1 : 0));
        v->sqlscale = static_cast<ISC_SHORT>(m->getScale(st, i));
        // A text's sub type is its character set, as the ISC descriptors have it.
        bool text = type == SQL_TEXT || type == SQL_VARYING;
        v->sqlsubtype = static_cast<ISC_SHORT>(text ? m->getCharSet(st, i) : m->getSubType(st, i));
        v->sqllen = static_cast<ISC_SHORT>(m->getLength(st, i));
        name(m->getField(st, i), &v->sqlname_length, v->sqlname, sizeof v->sqlname);
        name(m->getRelation(st, i), &v->relname_length, v->relname, sizeof v->relname);
        name(m->getOwner(st, i), &v->ownname_length, v->ownname, sizeof v->ownname);
        name(m->getAlias(st, i), &v->aliasname_length, v->aliasname, sizeof v->aliasname);
    }
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

// The bytes of a value in a message: a varying text carries its length word.
static unsigned valuelen(unsigned type, unsigned len) {
    return (type & ~1u) == SQL_VARYING ? len + 2 : len;
}

// Fills the input message from the caller's parameters; false when they do not fit it.
static bool fillinput(StmtSlot* s, XSQLDA* in, CheckStatusWrapper* st) {
    IMessageMetadata* m = s->inmeta;
    unsigned n = m->getCount(st);
    if (n == 0)
        return true;
    if (in == nullptr || static_cast<unsigned>(in->sqld) < n || static_cast<unsigned>(in->sqln) < n)
        return false;
    for (unsigned i = 0; i < n && !failed(st); i++) {
        const XSQLVAR* v = &in->sqlvar[i];
        unsigned type = m->getType(st, i);
        unsigned len = m->getLength(st, i);
        ISC_SHORT null = (v->sqltype & 1) && v->sqlind && *v->sqlind < 0 ? -1 : 0;
        memcpy(s->inbuf + m->getNullOffset(st, i), &null, sizeof null);
        if (null)
            continue;
        if (v->sqldata == nullptr)
            return false;
        memcpy(s->inbuf + m->getOffset(st, i), v->sqldata, valuelen(type, len));
    }
    return true;
}

// What execute and execute2 check first: the handles, no cursor open, and the input message
// filled from in. Zero with the slots in *s and *t; otherwise the status to return.
static ISC_STATUS executable(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                             XSQLDA* in, StmtSlot** s, TrSlot** t) {
    *s = slotof(stmtslots, *stmt);
    if (*s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    *t = slotof(trslots, *tr);
    if (*t == nullptr)
        return fail(status, isc_bad_trans_handle);
    if ((*s)->stmt == nullptr)
        return fail(status, isc_unprepared_stmt);
    if ((*s)->cursor != nullptr)
        return failsql(status, -502, isc_dsql_cursor_open_err);
    CheckStatusWrapper* st = threadstatus();
    bool filled = fillinput(*s, in, st);
    if (failed(st))
        return tovector(status, st);
    if (!filled)
        return fail(status, isc_dsql_sqlda_err);
    return 0;
}

static ISC_STATUS execute(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                          XSQLDA* in) {
    StmtSlot* s;
    TrSlot* t;
    if (ISC_STATUS rc = executable(status, tr, stmt, in, &s, &t))
        return rc;
    CheckStatusWrapper* st = threadstatus();
    if (s->select) {
        IResultSet* rs = s->stmt->openCursor(st, t->tra, s->inmeta, s->inbuf, s->outmeta, 0);
        if (failed(st))
            return tovector(status, st);
        s->cursor = rs;
        s->cursortr = *tr;
        s->nextcursor = t->cursors;
        t->cursors = *stmt;
        return ok(status);
    }
    unsigned outs = s->outmeta->getCount(st);
    s->stmt->execute(st, t->tra, s->inmeta, s->inbuf, outs ? s->outmeta : nullptr,
                     outs ? s->outbuf : nullptr);
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

// Copies the row in the output message into the caller's descriptor.
static ISC_STATUS torow(ISC_STATUS* status, StmtSlot* s, XSQLDA* sqlda, CheckStatusWrapper* st) {
    IMessageMetadata* m = s->outmeta;
    unsigned n = m->getCount(st);
    for (unsigned i = 0; i < n && !failed(st); i++) {
        XSQLVAR* v = &sqlda->sqlvar[i];
        ISC_SHORT null;
        memcpy(&null, s->outbuf + m->getNullOffset(st, i), sizeof null);
        if (v->sqlind)
            *v->sqlind = null ? -1 : 0;
        if (!null && v->sqldata)
            memcpy(v->sqldata, s->outbuf + m->getOffset(st, i),
                   valuelen(m->getType(st, i), m->getLength(st, i)));
    }
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

static ISC_STATUS execute2(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt, XSQLDA* in,
                           XSQLDA* out) {
    StmtSlot* s;
    TrSlot* t;
    if (ISC_STATUS rc = executable(status, tr, stmt, in, &s, &t))
        return rc;
    CheckStatusWrapper* st = threadstatus();
    unsigned n = s->outmeta->getCount(st);
    if (failed(st))
        return tovector(status, st);
    if (n > 0 && (out == nullptr || static_cast<unsigned>(out->sqln) < n))
        return fail(status, isc_dsql_sqlda_err);
    // Every column NULL unless the answer brings a row.
    for (unsigned i = 0; i < n && !failed(st); i++) {
        ISC_SHORT null = -1;
        memcpy(s->outbuf + s->outmeta->getNullOffset(st, i), &null, sizeof null);
    }
    s->stmt->execute(st, t->tra, s->inmeta, s->inbuf, n ? s->outmeta : nullptr,
                     n ? s->outbuf : nullptr);
    if (failed(st)) {
        // A singleton select without a row: "no more rows", as the ISC call answers it.
        const intptr_t* e = st->getErrors();
        if (s->select && e[0] == isc_arg_gds && e[1] == isc_stream_eof) {
            ok(status);
            return 100;
        }
        return tovector(status, st);
    }
    return torow(status, s, out, st);
}

static ISC_STATUS execimmed(ISC_STATUS* status, isc_db_handle* db, isc_tr_handle* tr,
                            const char* sql) {
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    TrSlot* t = slotof(trslots, *tr);
    if (*tr != 0 && t == nullptr)
        return fail(status, isc_bad_trans_handle);
    CheckStatusWrapper* st = threadstatus();
    d->att->execute(st, t ? t->tra : nullptr, static_cast<unsigned>(strlen(sql)), sql,
                    SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr);
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

static ISC_STATUS fetch(ISC_STATUS* status, isc_stmt_handle* stmt, XSQLDA* sqlda) {
    StmtSlot* s = slotof(stmtslots, *stmt);
    if (s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    if (s->cursor == nullptr)
        return failsql(status, -504, isc_dsql_cursor_err, isc_dsql_cursor_not_open);
    CheckStatusWrapper* st = threadstatus();
    IMessageMetadata* m = s->outmeta;
    unsigned n = m->getCount(st);
    if (n > 0 && (sqlda == nullptr || static_cast<unsigned>(sqlda->sqln) < n))
        return fail(status, isc_dsql_sqlda_err);
    int r = s->cursor->fetchNext(st, s->outbuf);
    if (failed(st))
        return tovector(status, st);
    if (r == IStatus::RESULT_NO_DATA) {
        ok(status);
        return 100;
    }
    return torow(status, s, sqlda, st);
}

static ISC_STATUS ping(ISC_STATUS* status, isc_db_handle* db) {
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    CheckStatusWrapper* st = threadstatus();
    d->att->ping(st);
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

static ISC_STATUS sqlinfo(ISC_STATUS* status, isc_stmt_handle* stmt, short itemslen,
                          const char* items, short buflen, char* buf) {
    StmtSlot* s = slotof(stmtslots, *stmt);
    if (s == nullptr)
        return fail(status, isc_bad_stmt_handle);
    if (s->stmt == nullptr)
        return fail(status, isc_info_unprepared_stmt);
    CheckStatusWrapper* st = threadstatus();
    s->stmt->getInfo(st, static_cast<unsigned>(itemslen),
                     reinterpret_cast<const unsigned char*>(items), static_cast<unsigned>(buflen),
                     reinterpret_cast<unsigned char*>(buf));
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

// Called from the stop's thread while the slot's owner may be inside a call: the slot stays
// claimed as long as its handle is registered for cancels (the detach takes it out first).
static ISC_STATUS cancel(ISC_STATUS* status, isc_db_handle* db) {
    DbSlot* d = slotof(dbslots, *db);
    if (d == nullptr)
        return fail(status, isc_bad_db_handle);
    CheckStatusWrapper* st = threadstatus();
    d->att->cancelOperation(st, fb_cancel_raise);
    if (failed(st))
        return tovector(status, st);
    return ok(status);
}

const FbApi ooapi = {"oo",      attach,   detach,  start,    commit,  rollback,
                     allocstmt, freestmt, prepare, describe, execute, execute2,
                     execimmed, fetch,    ping,    sqlinfo,  cancel};
