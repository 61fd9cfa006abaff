// Cases 11 and 12: read, delete and insert, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
