// Cases 15 and 16: sequential key assignment.
#include "txclash.h"
