// Marks a function of the dialogs library as one of its exported C entry points. The
// version script V8Pinpad_ORBA_XJ.map lists the names; everything else stays local.
#pragma once

#define PINPAD_EXPORT extern "C" __attribute__((visibility("default")))
