// What the other parts of the layer need from the handle table of WinShm.cpp.
#pragma once

#include <functional>

#include "WinShm.h"

namespace qxwin {

// A condition that also signals an event: it is asked whenever the event is waited for and
// answers 1 (signal now), 0 (not yet) or -1 (never again: it is dropped). This is how changes
// made on disk by any process reach an event without a watcher thread. False when event is
// not an event handle.
bool addEventProbe(HANDLE event, std::function<int()> probe);

}  // namespace qxwin
