#ifndef TOOLS_CTL_DOCS_H
#define TOOLS_CTL_DOCS_H

// standbyctl's bash completion and man page, made from the same texts as
// --help and COMMAND --help (the build installs both).

#include <string>

// A bash completion script: commands, options, files for submit/validate.
std::string bash_completion();

// The man page (troff, section 1): usage is the global --help text.
std::string man_page(const std::string& usage, const std::string& version);

#endif
