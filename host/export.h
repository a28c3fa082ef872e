#pragma once

// Exported functions of the library: plain C names, default visibility.
#define MK_EXPORT extern "C" __attribute__((visibility("default")))
