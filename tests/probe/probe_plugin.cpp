/*
 * A plug-in that only tells the host's calls: each callback appends its name
 * and the instance's to the file that DS_PROBE_LOG names. Instances whose
 * name holds "fail" fail their init. What the host owes a plug-in
 * (a deinit after every init, a failed one too) is seen from outside.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/ds_host.h"

namespace {

void tell(const char *call, const ds_instance *instance)
{
	const char *path = getenv("DS_PROBE_LOG");
	if (!path)
		return;
	if (FILE *log = fopen(path, "a")) {
		fprintf(log, "%s %s\n", call, instance->name);
		fclose(log);
	}
}

int probe_init(ds_instance *instance)
{
	tell("init", instance);
	return strstr(instance->name, "fail") ? 1 : 0;
}

int probe_deinit(ds_instance *instance)
{
	tell("deinit", instance);
	return 0;
}

int probe_routine(ds_instance *) { return 1; /* nothing to hand over */ }

int probe_status(ds_instance *, int status) { return status; }

ds_config probe_config = {};

ds_plugin probe = {
	{0, 0},             /* reserved0 */
	"1",                /* version */
	"probe",            /* name */
	"tells calls",      /* description */
	1,                  /* reserved1 */
	16,                 /* reserved2 */
	probe_routine,      /* routine */
	nullptr,            /* reserved_callback0 */
	probe_init,         /* init */
	probe_deinit,       /* deinit */
	nullptr,            /* reserved_callback1 */
	probe_status,       /* status */
	{nullptr, nullptr}, /* reserved3 */
	nullptr,            /* attrs */
	&probe_config,      /* config */
	0,                  /* priv_size */
};

} // namespace

extern "C" __attribute__((visibility("default"), constructor)) void init_probe(void)
{
	ds_register_plugin(&probe);
}
