// Compiles: the commands and the loop see their own headers and those of
// every layer below (this shows the probes build at all).
#include "common/spool.h"
#include "platform/platform.h"
#include "zelk/poll.h"
