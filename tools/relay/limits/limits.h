// What a client may take, on the core and the admin module's metrics:
//  - client_address.h: who the client is, and the trusted front proxies;
//  - proxy_protocol.h: the PROXY protocol header that may name it;
//  - rate_limit.h: per-address token buckets and connection caps;
//  - request_limits.h: the per-client rates asked once per request;
//  - operations.h: the public-service limits as one object for the server;
//  - relay_limits.h: what one request, one connection and the whole relay
//    may take, and the checks of a request's head and framing.
#pragma once

#include "limits/client_address.h"
#include "limits/operations.h"
#include "limits/proxy_protocol.h"
#include "limits/rate_limit.h"
#include "limits/relay_limits.h"
#include "limits/request_limits.h"
