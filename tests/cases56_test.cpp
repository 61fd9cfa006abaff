// Cases 5 and 6: phantom read, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
