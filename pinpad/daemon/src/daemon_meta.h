// The request pointer type that travels through the daemon's queued signals.
#pragma once

#include <QMetaType>

#include "kavra/pinpad_types.h"

Q_DECLARE_METATYPE(pPinpadDaemonParam)
