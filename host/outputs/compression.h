// Compressed request bodies: gzip (zlib) or zstd, both at their fastest
// level, which on scan rows gives most of what the slow ones give.
#pragma once

#include <string>

#include "host/settings/setting_values.h" /* body_encoding */

struct z_stream_s;
struct ZSTD_CCtx_s;

namespace ds_host {

class body_compressor {
public:
	explicit body_compressor(body_encoding encoding);
	~body_compressor();
	body_compressor(const body_compressor &) = delete;
	body_compressor &operator=(const body_compressor &) = delete;

	// out: in compressed; false when the library failed.
	bool compress(const std::string &in, std::string *out);
	// The Content-Encoding header's value; NULL for none.
	const char *content_encoding() const;

private:
	body_encoding encoding_;
	z_stream_s *zlib_ = nullptr; /* kept from body to body, reset for each */
	ZSTD_CCtx_s *zstd_ = nullptr;
};

} // namespace ds_host
