// The ARX runtime: errors, buffers, strings, the process-wide lock, trace log, TLV reader,
// keyed collections and reference counting.
#pragma once

#include "arx/arxdef.h"
#include "arx/arxexcept.h"
#include "arx/arxsync.h"
#include "arx/arxmem.h"
#include "arx/arxbuffer.h"
#include "arx/arxstr.h"
#include "arx/arxtrace.h"
#include "arx/arxsmart.h"
#include "arx/arxtlv.h"
#include "arx/arxcoll.h"
