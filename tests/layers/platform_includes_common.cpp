// Must not compile: the platform seam sees no portable module's headers.
#include "common/result.h"
