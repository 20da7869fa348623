// What the operator of a relay sees and does, on the core alone:
//  - admin_server.h: the admin port, GET /healthz and GET /metrics;
//  - metrics.h: the counters and gauges, in the Prometheus text format;
//  - observer.h: the seam through which the server reports connections,
//    answers and refusals;
//  - certificate_reloader.h: the certificate and key, read again on SIGHUP;
//  - purger.h: old records purged in small batches in the background.
#pragma once

#include "admin/admin_server.h"
#include "admin/certificate_reloader.h"
#include "admin/metrics.h"
#include "admin/observer.h"
#include "admin/purger.h"
