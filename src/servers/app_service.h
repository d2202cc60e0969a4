// The app service: stores apps (automata documents with the editor's graph) as a working copy
// "latest" and named releases, and reads them back. Every endpoint works in the caller's own
// project root (a cloud user's requests go to that user's tree). App ids and version names are
// single path components that must stay inside the app root; anything else is refused with 400.
//
// Threads: handlers run on the server's threads and share nothing in memory. Saves of one app
// hold the file lock "lock.lock" of its "latest" folder around their two writes, so concurrent
// saves (from threads or other processes) never interleave their files.
#pragma once

#include "servers/http/router.h"

namespace wendral {

// "/api/app/save", "release", "get_version_list", "get_automata", "get_flow".
void register_app_service(http::Router& router);

}  // namespace wendral
