/*
 * Hands out the base runtime's clock, so replacing that clock also moves this one.
 */
#include "base/fevent_clock.h"

#include "base/vexo_clock.h"

vexo::platform::Clock& FEventClock() { return GetBaseClock(); }
