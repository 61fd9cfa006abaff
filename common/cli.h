// The command-line convention every program keeps: --help and --version before anything else,
// an unknown option refused with what to type, and the verdict in words at the end of a run.
#pragma once

#include "verdict.h"

// When argv asks for --help (or -h) or --version, prints the usage (usage(prog), to standard
// output) or the suite's and the client library's versions and returns 0, the exit status;
// -1 otherwise. Called first thing in main, before the program does anything else.
int fbstandardoptions(int argc, char** argv, void (*usage)(const char* prog));

// The first argument from argv[first] on that looks like an option ("-x", "--x"; a lone "-" or
// a negative number is none), or null.
const char* fboptionamong(int argc, char** argv, int first);

// Refuses an unknown option through fbrefuse: the line names it and says what to type.
void fbrefuseoption(const char* prog, const char* option);

// The command line of a program that takes one database and nothing else ("Usage:\tPROG
// <database>"): -1 when argv[1] is that database, else the exit status after --help or
// --version (0), or after an option or a wrong count of arguments was refused (1).
int fbdatabaseonly(int argc, char** argv);

// The last line of a run: "verdict: pass (phantom: 67, allowed at read_committed)", from the
// findings the layer holds; detail (or null), the signal or the fatal step, say, comes first:
// "verdict: interrupted (SIGINT; rows_affected: 1)".
void fbprintverdict(RunVerdict v, const char* detail);
