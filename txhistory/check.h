// The checker: each key's version order from the lists read, the dependency edges between
// transactions, the anomalies without a cycle, and the judge's verdict for a consistency model.
// Built without the client library.
#pragma once

#include "history.h"
#include "judge.h"
#include "levels.h"

#include <cstdio>
#include <string>
#include <vector>

// The first few findings of each kind are explained in words.
const int explainmax = 5;

struct Found {
    long long count;
    std::vector<std::string> lines;
};

enum Judged { JudgedPass, JudgedBroken, JudgedUntested };

struct CheckResult {
    Found findings[nanomalies]; // cycle classes: components holding one
    long long transactions, committed, aborted, unknown, unknownseen, finals, operations;
    long long dependencies; // write-write, write-read and read-write edges between transactions
    long long cutshort;     // components whose search for a single anti-dependency gave up
    const char* untested;   // why the history tests nothing, or null
    Judged verdict;
};

// Checks h against model; false with a message in *error when the history itself is not well
// formed (a transaction number or an appended value given twice).
bool checkhistory(const History* h, Model model, CheckResult* r, std::string* error);

// The findings and the verdict, in lines for standard output; level names what ran (null when
// not known).
void printresult(FILE* f, const History* h, const char* level, Model model, const CheckResult* r);
