/*
 * Builds host paths from templates and, when asked, creates the directories. Both constructors go
 * through init, which fills in the component, puts the root in front, adds the subdirectory and
 * creates the directory before the file name is appended, so the file itself is never created. The
 * settings are read at construction: a later change of root or component does not alter an
 * existing Path_Conf.
 */
#include "contracts/path_conf.h"

#include "contracts/host_settings.h"
#include "runtime/owned_files.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

void strip_trailing_slashes(std::string& s)
{
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
}

// mkdir -p: every missing component is made with mode; an existing
// directory is fine, an existing non-directory is ENOTDIR.
bool make_dirs(const std::string& dir, mode_t mode)
{
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  // The usual case, an existing directory, in one call: a start-up opens a
  // record per standby, and a mkdir per path component each time was most
  // of its system calls.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return true;
  // Walks the prefixes from the left: /a/b gives /a, then /a/b, as the last round finds no slash
  // and takes the whole text. EEXIST may also mean a plain file, hence the stat after the loop.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/")
      continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return false;
  }
  if (::stat(dir.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

Path_Conf::Path_Conf(const char* tmpl, bool create, const char* file, mode_t mode) : _ok(true)
{
  init(tmpl, nullptr, create, file, mode);
}

Path_Conf::Path_Conf(const char* tmpl, const char* subdir, bool create, const char* file, mode_t mode)
    : _ok(true)
{
  init(tmpl, subdir, create, file, mode);
}

void Path_Conf::init(const char* tmpl, const char* subdir, bool create, const char* file, mode_t mode)
{
  Host_Settings* settings = Host_Settings::instance();
  std::string t = tmpl != nullptr ? tmpl : "";
  const std::string component = settings->component();
  static const std::string var = "$COMPONENT";
  // The search resumes after the inserted name, so a component that itself contains $COMPONENT
  // cannot loop forever.
  for (size_t at = t.find(var); at != std::string::npos; at = t.find(var, at + component.size()))
    t.replace(at, var.size(), component);

  if (!t.empty() && t[0] == '/') {
    std::string root = settings->root();
    strip_trailing_slashes(root);
    // A root of / becomes empty, so /var stays /var and does not turn into //var.
    if (root == "/")
      root.clear();
    _dir = root + t;
  } else {
    _dir = t;
  }
  if (subdir != nullptr && subdir[0] != '\0') {
    if (_dir.empty() || _dir.back() != '/')
      _dir += '/';
    _dir += subdir;
  }
  strip_trailing_slashes(_dir);

  if (create) {
    // make_dirs can leave EEXIST behind although it succeeded; restoring errno hides that, while a
    // failure keeps its cause for the caller.
    const int saved = errno;
    _ok = make_dirs(_dir, mode);
    if (_ok)
      errno = saved;
  }

  _path = _dir;
  if (file != nullptr && file[0] != '\0') {
    if (_path != "/")
      _path += '/';
    _path += file;
  }
}

const char* Path_Conf::str() const { return _path.c_str(); }

bool Path_Conf::ok() const { return _ok; }

const std::string& Path_Conf::dir() const { return _dir; }

bool in_host_state(const std::string& path)
{
  const std::string root = Host_Settings::instance()->root();
  if (path_under("/", root))   // the root is "/"
    return path_under(path, Path_Conf("/var/opt/marvane/orvest/$COMPONENT", false, nullptr, 0).dir());
  return path_under(path, root);
}
