#ifndef RUNTIME_RUNTIME_EXPORT_H
#define RUNTIME_RUNTIME_EXPORT_H

// The support library is built with hidden visibility: only what carries
// this macro is visible to the platform, the module, the plug-ins, the host
// and the tests.
#define RUNTIME_EXPORT __attribute__((visibility("default")))

#endif
