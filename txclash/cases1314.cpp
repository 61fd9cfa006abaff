// Cases 13 and 14: twins problem.
#include "txclash.h"
