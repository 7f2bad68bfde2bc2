#include "tests/support/test_host.h"

#include <stdarg.h>
#include <stdio.h>

#include "platform/blob_api.h"

test_host &host()
{
	// Built on the first call, so it is ready even for a registration during static
	// initialization.
	static test_host instance;
	return instance;
}

void test_host::clear()
{
	batches.clear();
	batch_instances.clear();
	debug_calls.clear();
	log.clear();
}

std::vector<std::string> test_host::texts() const
{
	std::vector<std::string> out;
	for (const log_entry &entry : log)
		out.push_back(entry.text);
	return out;
}

std::vector<std::string> test_host::texts_at(int level) const
{
	std::vector<std::string> out;
	for (const log_entry &entry : log)
		if (entry.level == level)
			out.push_back(entry.text);
	return out;
}

__attribute__((format(printf, 1, 0))) static std::string format_message(const char *format,
									va_list args)
{
	char text[2048];
	vsnprintf(text, sizeof(text), format, args);
	return text;
}

extern "C" {

int ds_register_plugin(ds_plugin *plugin)
{
	host().registrations++;
	host().plugin = plugin;
	return 0;
}

int ds_plugin_set_data(ds_instance *instance, struct blob_attr *root)
{
	const uint8_t *bytes = reinterpret_cast<const uint8_t *>(root);
	// The padded length rounds up to a multiple of 4: a 13-byte blob is stored as 16 bytes.
	host().batches.emplace_back(bytes, bytes + blob_pad_len(root));
	// Pushed in step with batches, so one index finds both.
	host().batch_instances.push_back(instance);
	return 0;
}

void ds_debug_blob(const char *function, int line, struct blob_attr *)
{
	host().debug_calls.push_back({function, line});
}

void _log(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	host().log.push_back({level, format_message(format, args), false, 0, nullptr});
	va_end(args);
}

void _log_with_count(norv_log_count *count, int flag, int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	host().log.push_back({level, format_message(format, args), true, flag, count});
	va_end(args);
}
}
