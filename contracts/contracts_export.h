#ifndef CONTRACTS_EXPORT_H
#define CONTRACTS_EXPORT_H

// The platform library is built with hidden visibility: only what carries
// this macro is visible to the module, the plug-ins, the host and the tests.
#define CONTRACTS_EXPORT __attribute__((visibility("default")))

#endif
