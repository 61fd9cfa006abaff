// txclash --list: the families, their cases, the tables they write, the refusals they provoke and
// the promises they test, and which levels make each promise; read from the tables, so that the
// scripts need no family list of their own.
#include "txclash.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;

static std::string familyname(const FamilyRow& f) {
    if (f.first == f.second)
        return std::to_string(f.first);
    return std::to_string(f.first) + "/" + std::to_string(f.second);
}

static std::vector<std::string> casesof(const FamilyRow& f) {
    std::vector<std::string> v = {"txclash" + std::to_string(f.first)};
    if (f.second != f.first)
        v.push_back("txclash" + std::to_string(f.second));
    return v;
}

static std::vector<std::string> writesof(const FamilyRow& f) {
    std::vector<std::string> v;
    for (int i = 0; i < ntablenames; i++)
        if (f.writes & tablenames[i].bit)
            v.push_back(tablenames[i].name);
    return v;
}

static std::vector<std::string> provokesof(const FamilyRow& f) {
    unsigned mask = casetable[f.first].provoked | casetable[f.second].provoked;
    std::vector<std::string> v;
    for (int k = 0; k < refusalkinds; k++)
        if (mask & (1u << k))
            v.push_back(refusalnames[k]);
    return v;
}

static std::vector<std::string> testsof(const FamilyRow& f) {
    std::vector<std::string> v;
    for (int k = 0; k < findingkinds; k++)
        if (f.tests & (1u << k))
            v.push_back(promisetable[k].kind);
    return v;
}

static std::vector<std::string> levelsmaking(int kind, int version) {
    std::vector<std::string> v;
    for (int l = 0; l < nlevels; l++)
        if (levels[l].minmajor <= promiseversion[version] &&
            levelpromises(&levels[l], static_cast<Finding>(kind), promiseversion[version]))
            v.push_back(levels[l].name);
    return v;
}

static std::vector<std::string> levelnames() {
    std::vector<std::string> v;
    for (int l = 0; l < nlevels; l++)
        v.push_back(levels[l].name);
    return v;
}

static std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const std::string& e : v)
        s += (s.empty() ? "" : sep) + e;
    return v.empty() ? "-" : s;
}

static void printtext() {
    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& f = familytable[i];
        printf("%s: cases %s; writes %s; provokes %s; tests %s\n", familyname(f).c_str(),
               joined(casesof(f), " ").c_str(), joined(writesof(f), " ").c_str(),
               joined(provokesof(f), " ").c_str(), joined(testsof(f), " ").c_str());
    }
    printf("\nPromises, and the levels that make them:\n");
    for (int k = 0; k < findingkinds; k++)
        for (int v = 0; v < promiseversions; v++)
            printf("%s (%s), Firebird %d: %s\n", promisetable[k].kind, promisetable[k].promise,
                   promiseversion[v], joined(levelsmaking(k, v), " ").c_str());
}

static void printjson() {
    json families = json::array();
    for (int i = 0; i < nfamilies; i++) {
        const FamilyRow& f = familytable[i];
        families.push_back({{"family", familyname(f)},
                            {"cases", casesof(f)},
                            {"writes", writesof(f)},
                            {"provokes", provokesof(f)},
                            {"tests", testsof(f)}});
    }
    json promises = json::array();
    for (int k = 0; k < findingkinds; k++) {
        json levels = json::object();
        for (int v = 0; v < promiseversions; v++)
            levels[std::to_string(promiseversion[v])] = levelsmaking(k, v);
        promises.push_back({{"kind", promisetable[k].kind},
                            {"promise", promisetable[k].promise},
                            {"levels", levels}});
    }
    json j = {{"families", families}, {"levels", levelnames()}, {"promises", promises}};
    printf("%s\n", j.dump(2).c_str());
}

bool listrequest(int argc, char** argv, int* code) {
    if (argc < 2 || strcmp(argv[1], "--list") != 0)
        return false;
    if (argc == 2) {
        printtext();
        *code = 0;
    } else if (argc == 3 && strcmp(argv[2], "--json") == 0) {
        printjson();
        *code = 0;
    } else {
        printf("Usage:\t%s --list [--json]\n", argv[0]);
        *code = 1;
    }
    return true;
}
