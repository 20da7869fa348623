// The relay's server, on every module below it (core, store, admin, limits,
// endpoints):
//  - http_server.h: the listener, connections, TLS, HTTP parsing, deadlines
//    and the worker pool;
//  - request_hook.h: the hook that may see every request first (test
//    control).
// Its other headers (http_connection.h, server_tls.h, worker_pool.h) are
// shared by its own files only.
#pragma once

#include "server/http_server.h"
#include "server/request_hook.h"
