// What the operator of a relay sees and does, on the core alone:
//  - admin_server.h: the admin port, GET /healthz and GET /metrics;
//  - metrics.h: the counters and gauges, in the Prometheus text format;
//  - observer.h: the seam through which the server reports connections,
//    answers and refusals;
//  - certificate_reloader.h: the certificate and key, read again on SIGHUP;
//  - reload_thread.h: the thread that reloads, so that a signal only asks;
//  - health_probe.h: the store's state, read in the background for the
//    admin port, which never waits on the database;
//  - purger.h: old records purged in small batches in the background.
#pragma once

#include "admin/admin_server.h"
#include "admin/certificate_reloader.h"
#include "admin/health_probe.h"
#include "admin/metrics.h"
#include "admin/observer.h"
#include "admin/purger.h"
#include "admin/reload_thread.h"
