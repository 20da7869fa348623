// The relay's core, which every other module of the relay uses and which
// uses none of them:
//  - http_message.h: requests and answers as the endpoints see them, apart
//    from any connection;
//  - tokens.h: minting tokens, their digests, and the exact shapes of what
//    clients send;
//  - relay_clock.h: the relay's wall clock, which test control may move.
#pragma once

#include "core/http_message.h"
#include "core/relay_clock.h"
#include "core/tokens.h"
