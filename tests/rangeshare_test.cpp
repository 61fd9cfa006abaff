#include "testutil.h"

#include <gtest/gtest.h>
