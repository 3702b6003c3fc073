// The lock and condition types are header-only; this unit keeps every
// library non-empty while subsystems are added.
#include "lib/sync/sync.h"
