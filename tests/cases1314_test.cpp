// Cases 13 and 14: twins problem, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
