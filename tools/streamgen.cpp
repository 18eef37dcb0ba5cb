#include "streamgen.h"
