#include <cerrno>
#include <cstdio>

#include "host/outputs/output.h"

namespace ds_host {

namespace {

class stdout_output : public immediate_output {
protected:
	delivery_result deliver(const std::string &line, const std::string &) override
	{
		// fwrite may only fill the stdio buffer, so the flush is what shows a full disk or a
		// closed pipe.
		if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
		    std::fflush(stdout) != 0)
			return delivery_result::failed(
				error_text("cannot write a batch to standard output", errno));
		return {};
	}
};

} // namespace

std::unique_ptr<output> make_stdout_output() { return std::make_unique<stdout_output>(); }

} // namespace ds_host
