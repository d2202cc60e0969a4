// The help panel's assistant and feedback: a question to the maker's assistant service with one
// conversation memory for the whole process (images are read to text first by the GPT widget), a
// feedback report with facts about this installation and the app in trouble, and a check of text
// and images. The assistant service works by tasks: a job is posted, and its result is polled
// once a second until it is no longer "CREATED" or "RUNNING".
// The service's address is the setting WENDRAL_ASSISTANT_URL; it has no built-in host, and a
// request made without it fails naming the setting.
// Threads: handlers run on any server thread. The memory is changed under one lock, never held
// while a request waits on the assistant service (two questions at once may both be answered
// against the memory as it was before either).
#pragma once

#include <string>

#include "infra/json.h"
#include "servers/http/router.h"

namespace wendral {

// Registers POST /api/helper/clear_memory, query, submit_feedback and ip_check.
void register_helper_service(http::Router& router);

// The conversation memory as it is now: [{"role", "content"}, ...] in conversation order.
Json assistant_memory();
void clear_assistant_memory();

// A URL as it is; an existing file uploaded to the platform's store and its URL. Throws
// std::runtime_error naming `path` for anything else, and what the upload throws.
std::string upload_to_brannic_if_local(const std::string& path);

// The operating system's family as the feedback reports it: "Linux", "Mac", "Windows" or
// "Unknown", from the kernel's name compared in lower case.
std::string os_family(const std::string& system_name);

}  // namespace wendral
