#ifndef RUNTIME_OWNED_FILES_H
#define RUNTIME_OWNED_FILES_H

// Opening and trusting files when the daemon may run as root in directories
// that another local user could have prepared: state files are never
// reached through a link planted in their place, and nothing is loaded from
// a file or directory that someone else can change.

#include "runtime/runtime_export.h"

#include <sys/types.h>

#include <string>

// Opens a state file of this process's own: never through a symbolic link
// (O_NOFOLLOW), made with O_EXCL when it does not exist, and kept only when
// it is a regular file owned by the effective user with one link. O_TRUNC
// is applied after those checks, so a refused file is never cut. Never
// blocks on a FIFO. The descriptor is close-on-exec and blocking.
// -1 with errno set; on a refusal errno is EPERM and why (when given) says
// what is wrong: "is a symbolic link", "is not a regular file", "is owned by
// uid N, not M", "has N links".
RUNTIME_EXPORT int open_owned_file(const char* path, int flags, mode_t mode, std::string* why = nullptr);
RUNTIME_EXPORT int open_owned_file_at(int dir_fd, const char* name, int flags, mode_t mode,
                                      std::string* why = nullptr);

// Replaces path whole with text, for a reader that must find the old
// content or the new one and never a part: a temporary file beside it
// (path + ".tmp", opened as open_owned_file does), written, flushed,
// renamed over path, and the directory flushed. false with why; the
// temporary file is gone then.
RUNTIME_EXPORT bool replace_owned_file(const std::string& path, const std::string& text, std::string& why);
// Deletes path (none there is fine) and flushes its directory, so that the
// deletion survives a crash. false with why.
RUNTIME_EXPORT bool remove_owned_file(const std::string& path, std::string& why);

// A directory this process keeps its state in: a directory (not a link to
// one), owned by the effective user, that neither group nor others can
// write. false with why naming the path.
RUNTIME_EXPORT bool check_owned_dir(const std::string& path, std::string& why);

// Whether what path names can be changed only by root or the effective
// user: the file itself and every directory above it (resolved) must be
// owned by one of them and not writable by group or others. A directory
// above that is owned by root and sticky (/tmp) is accepted: in it, only an
// entry's owner may replace that entry. false with why naming the path at
// fault and its owner.
RUNTIME_EXPORT bool check_trusted_path(const std::string& path, std::string& why);

// The same for each directory from dir upwards (dir included).
RUNTIME_EXPORT bool check_trusted_dirs(const std::string& dir, std::string& why);

// Opens a file given by the operator for reading without blocking on a
// FIFO or a device: a regular file, else -1 with why. secret: it must also
// be owned by root or the effective user and hold no permission for group
// or others (a key or a token). The descriptor is close-on-exec.
RUNTIME_EXPORT int open_regular_file(const std::string& path, bool secret, std::string& why);

// The same check without keeping the file open: true when it passes.
RUNTIME_EXPORT bool check_regular_file(const std::string& path, bool secret, std::string& why);

// Whether path lies in dir or below it, by name once both are made absolute
// ("." and ".." taken out); links are not followed.
RUNTIME_EXPORT bool path_under(const std::string& path, const std::string& dir);

#endif
