#ifndef PLUGINS_MARIADB_MARIADB_EXPORT_H
#define PLUGINS_MARIADB_MARIADB_EXPORT_H

// The plug-in builds with hidden visibility like the module; what its tests
// use (the tool runner, the connection, the checks) is exported.
#define MARIADB_EXPORT __attribute__((visibility("default")))

#endif
