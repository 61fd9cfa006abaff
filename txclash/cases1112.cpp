// Cases 11 and 12: read, delete and insert.
#include "txclash.h"
