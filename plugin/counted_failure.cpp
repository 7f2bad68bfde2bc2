#include "plugin/counted_failure.h"

#include <string.h>

#include "platform/norv_logger.h"

namespace {

/* Instances run in parallel, each in turn: a slot is claimed atomically and
 * then touched only by its own instance's callbacks. Beyond the table's size
 * an instance counts as before, every failure through the one counter. */
struct slot {
	ds_instance *instance;
	const char *format; /* the failure counted now; NULL: none */
};
constexpr int slot_count = 64;
slot slots[slot_count];

slot *find(ds_instance *instance, bool claim)
{
	for (slot &s : slots)
		if (__atomic_load_n(&s.instance, __ATOMIC_ACQUIRE) == instance)
			return &s;
	if (!claim)
		return nullptr;
	for (slot &s : slots) {
		ds_instance *none = nullptr;
		if (__atomic_compare_exchange_n(&s.instance, &none, instance, false,
						__ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			s.format = nullptr;
			return &s;
		}
	}
	return nullptr;
}

} // namespace

void begin_counted_failure(ds_instance *instance, const char *format)
{
	slot *s = find(instance, true);
	if (!s)
		return;
	if (s->format && strcmp(s->format, format) != 0)
		_log_with_count(&instance->log_count, 0, NORV_LOG_RESET, "\n");
	s->format = format;
}

void end_counted_failures(ds_instance *instance)
{
	if (slot *s = find(instance, false))
		s->format = nullptr;
}

void forget_counted_failures(ds_instance *instance)
{
	if (slot *s = find(instance, false)) {
		s->format = nullptr;
		__atomic_store_n(&s->instance, nullptr, __ATOMIC_RELEASE);
	}
}
