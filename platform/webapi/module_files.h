// Files that web-API modules publish over plain GET: the folder
// <root>/usr/ulvo/ulvodr/www is served at "/webman/modules/ulvodr/<name>".
// Only a plain name (letters, digits, '.', '_', '-', not starting with '.')
// of a regular file is served; no listing, no sub-folders, no links
// (404 for anything else).
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace apihost {

// The folder served at "/webman/modules/ulvodr/", under the host root.
std::string ModuleFilesDir();

// Adds the GET route of the module files to `server`.
void ServeModuleFiles(httplib::Server& server);

}  // namespace apihost
