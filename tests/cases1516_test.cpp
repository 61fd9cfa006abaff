// Cases 15 and 16: sequential key assignment, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
