// Case 19: update that rebuilds an index.
#include "txclash.h"
