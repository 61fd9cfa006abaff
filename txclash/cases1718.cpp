// Cases 17 and 18: generator identifiers.
#include "txclash.h"
