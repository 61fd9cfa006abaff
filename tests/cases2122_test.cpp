// Cases 21 and 22: table reservation, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
