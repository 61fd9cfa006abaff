// Cases 7 and 8: rollback serialization, run against real databases.
#include "testutil.h"

#include <gtest/gtest.h>
