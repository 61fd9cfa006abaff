// Case 19: update that rebuilds an index, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
