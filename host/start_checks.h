#ifndef HOST_START_CHECKS_H
#define HOST_START_CHECKS_H

// What the daemon checks before it trusts a file at start. It may run as
// root: a file or directory that another local user can write would let
// that user choose what it loads or where it writes.

#include "host/host_options.h"

#include <string>

// The files named on the command line: TLS key (a regular file, closed to
// group and others) and certificate, resource states (regular files), the
// routes and creator files (regular files that only root or this user can
// change, nor any directory above them), each creator record's agent (not
// empty, no control characters) and library (trusted as the creator file;
// a bare library name is left to the loader's search path). false with the
// first reason, naming the file.
bool check_start_files(const Host_Options& opts, std::string& error);

// The root and the directories under it the daemon keeps its state in: the
// root owned by root or this user and not writable by group or others,
// every directory above it trusted as above, the directories from the root
// down to state_dir likewise (those that exist), and state_dir with every
// directory in it (two levels) owned by this user, not writable by group or
// others and no link. false naming the first path at fault.
bool check_state_dirs(const std::string& root, const std::string& state_dir, std::string& error);

#endif
