// Cases 7 and 8: rollback serialization.
#include "txclash.h"
