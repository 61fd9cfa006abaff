// Cases 3 and 4: deadlock management, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
