/*
 * Compresses whole bodies as gzip or zstd, or copies them when neither is chosen. The constructor
 * makes one context that each compress() call reuses; if that failed, compress() returns false.
 */
#include "host/outputs/compression.h"

#include <zlib.h>
#include <zstd.h>

namespace ds_host {

body_compressor::body_compressor(body_encoding encoding) : encoding_(encoding)
{
	if (encoding_ == body_encoding::gzip) {
		// Zeroed because zlib reads the allocator fields at initialization; null selects its own.
		zlib_ = new z_stream{};
		/* 15 + 16: a gzip wrapper, not zlib's */
		if (deflateInit2(zlib_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
			delete zlib_;
			zlib_ = nullptr;
		}
	} else if (encoding_ == body_encoding::zstd) {
		zstd_ = ZSTD_createCCtx();
	}
}

body_compressor::~body_compressor()
{
	if (zlib_) {
		deflateEnd(zlib_);
		delete zlib_;
	}
	// Freeing a null context does nothing, so the other encodings need no test.
	ZSTD_freeCCtx(zstd_);
}

bool body_compressor::compress(const std::string &in, std::string *out)
{
	if (encoding_ == body_encoding::gzip) {
		if (!zlib_ || deflateReset(zlib_) != Z_OK)
			return false;
		// Sized for the worst case so that a single deflate call can finish; the unused tail is
		// cut afterwards: of 100 bytes with 40 left, 60 stay.
		out->resize(deflateBound(zlib_, static_cast<uLong>(in.size())));
		zlib_->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
		zlib_->avail_in = static_cast<uInt>(in.size());
		zlib_->next_out = reinterpret_cast<Bytef *>(&(*out)[0]);
		zlib_->avail_out = static_cast<uInt>(out->size());
		if (deflate(zlib_, Z_FINISH) != Z_STREAM_END)
			return false;
		out->resize(out->size() - zlib_->avail_out);
		return true;
	}
	if (encoding_ == body_encoding::zstd) {
		if (!zstd_)
			return false;
		out->resize(ZSTD_compressBound(in.size()));
		// The result is a length or an error code, so it must be tested before it is used as a
		// size.
		size_t n =
			ZSTD_compressCCtx(zstd_, &(*out)[0], out->size(), in.data(), in.size(), 1);
		if (ZSTD_isError(n))
			return false;
		out->resize(n);
		return true;
	}
	*out = in;
	return true;
}

const char *body_compressor::content_encoding() const
{
	switch (encoding_) {
	case body_encoding::gzip: return "gzip";
	case body_encoding::zstd: return "zstd";
	default: return nullptr;
	}
}

} // namespace ds_host
