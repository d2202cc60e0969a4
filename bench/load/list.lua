-- POST /api/list for the apps of the project tree.
wrk.method = "POST"
wrk.body = '{"type": "app"}'
wrk.headers["Content-Type"] = "application/json"
