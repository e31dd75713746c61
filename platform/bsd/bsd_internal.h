// Private helpers of the system-call layer, shared by its sources (descriptor tables, namei,
// authorisation, the calls). Nothing outside platform/bsd includes it.
#pragma once

#include "sk/syscalls.h"
