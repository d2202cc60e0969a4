// Examples: workflows and apps that ship with the studio, offered on the editor's empty pages.
// Each example is a folder of the packaged resources' examples folder:
//   <example id>/example.json   {"type": "workflow" or "app", "name", "description",
//                                "needs_server": true when it calls an outside server}
//   <example id>/tavrix.json (a workflow) or automata.json (an app), and reactflow.json.
// Using one copies it into the project tree as a new item (a fresh id, the item's latest folder
// placed whole), named after the example; a name an item of that type already has gets " (2)",
// " (3)", ... Handlers run on server threads and share nothing but the disk.
#pragma once

#include <filesystem>

#include "servers/http/router.h"

namespace wendral {

// The examples folder (absolute). Set at start; empty means the studio ships none.
extern std::filesystem::path examples_path;

// "/api/examples" (GET: the examples) and "/api/examples/use" (POST {"id"}: copy one in).
void register_examples(http::Router& router);

}  // namespace wendral
