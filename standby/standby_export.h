#ifndef STANDBY_EXPORT_H
#define STANDBY_EXPORT_H

// What plug-ins and the host may use of the module carries this macro; the
// rest stays hidden, since the module is dlopen()ed with RTLD_GLOBAL.
#define STANDBY_EXPORT __attribute__((visibility("default")))

#endif
