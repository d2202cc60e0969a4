// App runs in the editor's chat view: the endpoints. `init_bot` keeps an automata under a new
// session; every user action (a chat message, a button, a form, an X event) is then one app run:
// the action becomes an event and a payload (servers/app_messages.h), the run waits its turn in
// the one first-in first-out app run list (servers/app_sessions.h; app runs execute one at a time
// across all sessions), runs one turn of the app on a thread of its own, and streams its progress
// as server-sent events (servers/run_streams.h) that end with "state_exit" carrying the reply or
// the error.
//
// Threads: a run works on its own copies of the session's automata and state and stores the
// state back when it ends, so request threads never see a half-run session.
#pragma once

#include "servers/http/router.h"

namespace wendral {

// "/api/app/init_bot", "/api/app/run" (POST and GET), "/api/app/get_intro_display".
void register_app_run_service(http::Router& router);

}  // namespace wendral
