// Bytes on the wire per row of --http's bodies, plain and compressed, for
// batches as ds-host writes them (one JSON document a line).
// Usage: wifiscan_wire_bytes BATCHES.jsonl ROWS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/outputs/compression.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: wifiscan_wire_bytes BATCHES.jsonl ROWS\n");
		return 2;
	}
	std::ifstream in(argv[1]);
	std::vector<std::string> batches;
	// getline strips the newline, so it is put back: each batch has the size of one written line,
	// and one line makes one body.
	for (std::string line; std::getline(in, line);)
		batches.push_back(line + "\n");
	// Text that is not a number gives 0, which the check below turns away before anything is
	// divided by it.
	double rows = std::strtod(argv[2], nullptr);
	if (batches.empty() || rows <= 0) {
		std::fprintf(stderr, "wifiscan_wire_bytes: no batches or no rows\n");
		return 1;
	}
	std::printf("| body (%zu batches, %.0f rows) | bytes per row | of the JSON | ns per row |\n"
		    "|---|---|---|---|\n",
		    batches.size(), rows);
	double plain = 0;
	// The uncompressed pass has to stay first: it sets plain, which the percentage of every pass
	// divides by.
	for (auto [name, encoding] : {std::pair{"JSON", ds_host::body_encoding::none},
				      std::pair{"gzip -1", ds_host::body_encoding::gzip},
				      std::pair{"zstd -1", ds_host::body_encoding::zstd}}) {
		ds_host::body_compressor compressor(encoding);
		std::string out;
		double bytes = 0;
		// The clock starts after the compressor is built, so its setup is not in the time per row.
		auto start = std::chrono::steady_clock::now();
		for (const std::string &batch : batches) {
			if (!compressor.compress(batch, &out))
				return 1;
			bytes += static_cast<double>(out.size());
		}
		double ns = std::chrono::duration<double, std::nano>(
				    std::chrono::steady_clock::now() - start)
				    .count();
		if (encoding == ds_host::body_encoding::none)
			plain = bytes;
		// With 10 rows, 1000 plain bytes and 200 compressed ones, this prints 20.0 bytes per row
		// and 20.0 %.
		std::printf("| %s | %.1f | %.1f %% | %.0f |\n", name, bytes / rows,
			    100.0 * bytes / plain, ns / rows);
	}
	return 0;
}
