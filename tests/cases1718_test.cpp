// Cases 17 and 18: generator identifiers, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
