// Writes ds-host(1) on standard output, at build time.
#include <cstdio>

#include "host/config/command_line.h"
#include "host/manual/manual_page.h"

int main()
{
	std::fputs(ds_host::manual_page(ds_host::usage_text(ds_host::manual_flag), DS_HOST_VERSION)
			   .c_str(),
		   stdout);
	return 0;
}
