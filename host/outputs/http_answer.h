// What a collector's answer means for the batch, decided by its status
// line alone; a pure function, so that every answer can be tested without
// a server.
#pragma once

#include <string>

#include "host/outputs/output.h"

namespace ds_host {

// shown: the URL as it may be printed; body: the first bytes of the
// answer's body; retry_after_s: its Retry-After in seconds, or -1. A 2xx
// is a delivery; 3xx, 401, 403, 404, 405, 407 and 421 are failures of the
// target (its credentials or its URL), retried as usual with what to check;
// other 4xx than 408 and 429 are a refusal of the batch (kept and retried
// every --max-backoff, or set aside); the rest are failures retried as
// usual, 429 and 503 after the pause the collector asked for.
delivery_result classify_http_answer(const std::string &shown, long status, const std::string &body,
				     long long retry_after_s);

// "HTTP 401 Unauthorized": the status with its standard reason phrase.
std::string described_status(long status);

} // namespace ds_host
