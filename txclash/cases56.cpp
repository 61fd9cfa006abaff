// Cases 5 and 6: phantom read.
#include "txclash.h"
