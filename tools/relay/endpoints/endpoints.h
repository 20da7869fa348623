// The relay's endpoints, apart from any connection, on the core, the store
// and the limits: service.h routes a request, checks its token on the head
// alone and answers the complete request, for the Deck's side
// (deck_endpoints.cpp) and the PC's side (pc_endpoints.cpp).
#pragma once

#include "endpoints/service.h"
