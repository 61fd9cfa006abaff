// Case 9: generator and timestamp with a prepared statement.
#include "txclash.h"
