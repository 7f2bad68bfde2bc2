/*
 * The test host: the host functions and the logging calls as a test
 * executable supplies them. It records every registration, every batch
 * (copied, as a host must) and every message with its level.
 */
#ifndef TEST_HOST_H
#define TEST_HOST_H

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/ds_host.h"

struct log_entry {
	int level;
	std::string text;
	bool counted; /* through _log_with_count */
	int flag;     /* its flag */
	const norv_log_count *counter;
};

struct debug_call {
	std::string function;
	int line;
};

struct test_host {
	int registrations = 0;
	ds_plugin *plugin = nullptr;
	std::vector<std::vector<uint8_t>> batches;
	std::vector<const ds_instance *> batch_instances;
	std::vector<debug_call> debug_calls;
	std::vector<log_entry> log;

	/* Forgets batches and messages, keeps the registration. */
	void clear();
	/* The texts logged, in order. */
	std::vector<std::string> texts() const;
	/* The texts logged at a level. */
	std::vector<std::string> texts_at(int level) const;
};

test_host &host();

#endif
