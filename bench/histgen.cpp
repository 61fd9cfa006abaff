// histgen: writes a synthetic history in txhistory's format for the checker's benchmark: a
// snapshot-isolation database simulated in memory (reads from the snapshot at the start, first
// committer wins), so the history holds write skew but nothing snapshot isolation prohibits.
//   histgen TRANSACTIONS FILE [OPS] [KEYS] [CONCURRENCY] [SEED]
// OPS operations in every transaction (default 5), over KEYS keys in use at a time (default
// 1000), each transaction concurrent with up to CONCURRENCY others (default 20).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Simulates the transactions one after another, where number i commits at time i and reads from a
// snapshot some commits earlier. Each key keeps three parallel vectors in commit order, so a
// snapshot is simply a prefix of them. A transaction's operations are written out as they are
// drawn, and its appends enter the vectors only if it did not conflict. Slots point to the keys in
// current use and move on to fresh keys as these fill up. A last record reads every key that was
// ever written.
struct Key {
    std::vector<int64_t> values;
    std::vector<int64_t> commits; // the transaction that committed each value
    std::vector<int64_t> writers;
};

static uint64_t state = 1;
// The result depends on the state alone, so equal arguments and seed give the same history.
static uint64_t nextrand() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printf("Usage:\t%s TRANSACTIONS FILE [OPS] [KEYS] [CONCURRENCY] [SEED]\n", argv[0]);
            return 0;
        }
        // A lone "-" passes as an ordinary argument, while a negative number is refused here as an
        // unknown option.
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "histgen: unknown option %s; %s --help shows the usage\n", argv[i],
                    argv[0]);
            return 1;
        }
    }
    if (argc < 3) {
        fprintf(stderr, "Usage:\t%s TRANSACTIONS FILE [OPS] [KEYS] [CONCURRENCY] [SEED]\n",
                argv[0]);
        return 1;
    }
    long long n = atoll(argv[1]);
    int maxops = argc > 3 ? atoi(argv[3]) : 5;
    int nslots = argc > 4 ? atoi(argv[4]) : 1000;
    int window = argc > 5 ? atoi(argv[5]) : 20;
    state = argc > 6 ? strtoull(argv[6], nullptr, 10) : 1;
    // A key leaves use after this many appends. Reads print a key's whole visible list, so without
    // a bound the lines would grow with the length of the history.
    const int retire = 32;
    FILE* f = fopen(argv[2], "w");
    // The limit of 16 operations keeps appended values unique, as each is built from i * 16 + j. A
    // window of 0 is valid and gives a serial history.
    if (!f || n < 1 || maxops < 1 || maxops > 16 || nslots < 1 || window < 0) {
        fprintf(stderr, "histgen: bad arguments\n");
        return 1;
    }
    std::vector<Key> keys;
    std::vector<int64_t> slotkey(nslots);
    std::vector<int> slotcount(nslots, 0);
    for (int s = 0; s < nslots; s++) {
        slotkey[s] = s;
        keys.push_back({});
    }
    std::string line;
    struct Op {
        bool read;
        int64_t key;
        int64_t value;
    };
    std::vector<Op> ops;
    for (long long i = 1; i <= n; i++) {
        int w = static_cast<int>(nextrand() % (window + 1));
        // With i = 10 and w = 3 the snapshot is 6: commits 7, 8 and 9 are concurrent and unseen,
        // and the times are 6.5 to 10. Early transactions may get a negative snapshot, which just
        // sees nothing.
        long long snap = i - w - 1; // commits up to this one are visible
        int nops = maxops;
        ops.clear();
        bool conflict = false;
        line = "{\"id\": " + std::to_string(i) + ", \"process\": " + std::to_string(i % 64) +
               ", \"start\": " + std::to_string(snap + 0.5) + ", \"end\": " + std::to_string(i) +
               ".000000";
        std::string body;
        for (int j = 0; j < nops; j++) {
            // The top 53 bits scaled by 2^-53 give a number from 0 up to but excluding 1, so the
            // slot stays in range. Squaring favours low slots and so creates contention: of 1000
            // slots, half of the draws fall in the first 250.
            double u = (nextrand() >> 11) * (1.0 / 9007199254740992.0);
            int slot = static_cast<int>(u * u * nslots);
            int64_t k = slotkey[slot];
            const Key& key = keys[k];
            if (j)
                body += ", ";
            if (nextrand() & 1) {
                // The snapshot's prefix, then this transaction's own appends.
                size_t m = key.values.size();
                // Commits never decrease along the vector, so cutting from the end suffices:
                // commits 3, 6, 8 under snapshot 6 leave two values.
                while (m > 0 && key.commits[m - 1] > snap)
                    m--;
                body += "[\"read\", " + std::to_string(k) + ", ";
                int64_t writer = m ? key.writers[m - 1] : -1;
                std::string list;
                for (size_t x = 0; x < m; x++)
                    list += (x ? ", " : "") + std::to_string(key.values[x]);
                for (const Op& o : ops)
                    if (!o.read && o.key == k) {
                        list += (list.empty() ? "" : ", ") + std::to_string(o.value);
                        writer = i;
                    }
                // A key with neither a visible value nor an own append reads as null, not as an
                // empty list, and its writer is null too.
                bool row = m > 0 || writer == i;
                body += row ? "[" + list + "]" : "null";
                body += writer >= 0 ? ", " + std::to_string(writer) + "]" : ", null]";
                ops.push_back({true, k, 0});
            } else {
                int64_t v = i * 16 + j;
                body += "[\"append\", " + std::to_string(k) + ", " + std::to_string(v) + "]";
                // Someone committed an append after the snapshot: the first committer won.
                if (!key.commits.empty() && key.commits.back() > snap)
                    conflict = true;
                ops.push_back({false, k, v});
            }
        }
        line += conflict ? ", \"status\": \"aborted\"" : ", \"status\": \"committed\"";
        line += ", \"ops\": [" + body + "]}\n";
        fputs(line.c_str(), f);
        // The aborted transaction is already in the file, but its values never reach the keys, so
        // no other transaction reads them.
        if (conflict)
            continue;
        for (const Op& o : ops) {
            if (o.read)
                continue;
            Key& key = keys[o.key];
            key.values.push_back(o.value);
            key.commits.push_back(i);
            key.writers.push_back(i);
            int slot = static_cast<int>(o.key % nslots);
            // A slot's keys stay equal to it modulo nslots: with 1000 slots, key 7 gives way to
            // 1007. The comparison keeps further appends to a key just replaced in this
            // transaction from retiring its successor.
            if (++slotcount[slot] >= retire && slotkey[slot] == o.key) {
                slotcount[slot] = 0;
                slotkey[slot] += nslots;
                if (keys.size() <= static_cast<size_t>(slotkey[slot]))
                    keys.resize(slotkey[slot] + 1);
            }
        }
    }
    // The final reads.
    std::string body;
    for (size_t k = 0; k < keys.size(); k++) {
        const Key& key = keys[k];
        if (key.values.empty())
            continue;
        std::string list;
        for (size_t x = 0; x < key.values.size(); x++)
            list += (x ? ", " : "") + std::to_string(key.values[x]);
        body += (body.empty() ? "" : ", ") + std::string("[\"read\", ") + std::to_string(k) +
                ", [" + list + "], " + std::to_string(key.writers.back()) + "]";
    }
    // After 100 transactions this is number 101, from 100.5 to 100.9, so it follows every commit.
    // Process 64 is its own, as the others use 0 to 63.
    fprintf(f,
            "{\"id\": %lld, \"process\": 64, \"start\": %lld.5, \"end\": %lld.9, \"status\": "
            "\"committed\", \"final\": true, \"ops\": [%s]}\n",
            n + 1, n, n, body.c_str());
    // Buffered output may fail only when flushed at the close, so that result decides the exit
    // status.
    return fclose(f) == 0 ? 0 : 1;
}
