// Case 9: generator and timestamp with a prepared statement, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
