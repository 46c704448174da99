// The clock of the event set and the socket classes' time-outs: the base
// runtime's replaceable clock, so tests drive time-outs with a manual clock.
#ifndef VEXO_BASE_FEVENT_CLOCK_H_
#define VEXO_BASE_FEVENT_CLOCK_H_

#include "platform/clock.h"

vexo::platform::Clock& FEventClock();

#endif  // VEXO_BASE_FEVENT_CLOCK_H_
