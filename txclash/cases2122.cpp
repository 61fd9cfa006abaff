// Cases 21 and 22: table reservation.
#include "txclash.h"
