// Cases 3 and 4: deadlock management.
#include "txclash.h"
