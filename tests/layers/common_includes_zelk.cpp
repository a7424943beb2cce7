// Must not compile: the portable modules see no header of the commands and
// the loop.
#include "zelk/poll.h"
