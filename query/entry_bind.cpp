/* Binding one list entry to one statement parameter. */
#include "query/entry_bind.h"

#include <stdint.h>
#include <string.h>

#include "platform/norv_logger.h"

namespace {

/* The entry's value and its length, or NULL when its name header does not fit. */
const char *entry_value(const blob_attr *entry, size_t *length)
{
	if (blob_raw_len(entry) < sizeof(blob_attr))
		return nullptr; /* padded to 4 by the walk, but shorter than its own header */
	const char *data = static_cast<const char *>(blob_data(entry));
	size_t payload = blob_len(entry);
	if (!blob_is_extended(entry)) {
		*length = payload;
		return data;
	}
	// The fixed part of the name header must fit before the name length inside it can be read.
	if (payload < sizeof(blobmsg_hdr))
		return nullptr;
	// The header counts the name, its NUL and padding to 4: a 3-letter name takes 2 + 3 + 1 = 6
	// bytes, padded to 8.
	size_t header = static_cast<size_t>(
		blobmsg_hdrlen(blobmsg_namelen(reinterpret_cast<const blobmsg_hdr *>(data))));
	// Tested before the subtraction below, which is unsigned and would wrap to a huge length.
	if (header > payload)
		return nullptr;
	*length = payload - header;
	return data + header;
}

// Builds the number byte by byte, so neither the host's byte order nor alignment matters: 01 02
// gives 1 * 256 + 2 = 258. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the earlier ones.
uint64_t read_be(const char *data, size_t size)
{
	uint64_t value = 0;
	for (size_t i = 0; i < size; i++)
		value = (value << 8) | static_cast<unsigned char>(data[i]);
	return value;
}

/* The entry's value when it can be read as blobmsg type `type`, else NULL. */
const char *typed_value(const blob_attr *entry, int type, size_t *length)
{
	const char *value = entry_value(entry, length);
	if (!value)
		return nullptr;
	switch (type) {
	// bind_entry passes length -1, so SQLite reads up to the NUL, which must therefore lie inside
	// the value.
	case BLOBMSG_TYPE_STRING: return memchr(value, '\0', *length) ? value : nullptr;
	// A longer integer value is accepted too; bind_entry then reads its leading bytes.
	case BLOBMSG_TYPE_INT64: return *length >= 8 ? value : nullptr;
	case BLOBMSG_TYPE_INT32: return *length >= 4 ? value : nullptr;
	case BLOBMSG_TYPE_INT16: return *length >= 2 ? value : nullptr;
	default: return nullptr;
	}
}

} // namespace

bool entry_bindable(const blob_attr *entry, int type)
{
	size_t length = 0;
	return typed_value(entry, type, &length) != nullptr;
}

bind_outcome bind_entry(sqlite3_stmt *stmt, int index, const blob_attr *entry, int type)
{
	size_t length = 0;
	const char *value = typed_value(entry, type, &length);
	if (!value)
		return bind_outcome::wrong_type;
	int rc = SQLITE_OK;
	switch (type) {
	case BLOBMSG_TYPE_STRING:
		rc = sqlite3_bind_text(stmt, index, value, -1, SQLITE_TRANSIENT);
		break;
	case BLOBMSG_TYPE_INT64:
		rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(read_be(value, 8)));
		break;
	case BLOBMSG_TYPE_INT32:
		// The narrowing cast restores the sign: FF FF FF FF is read as 4294967295 and bound as -1.
		rc = sqlite3_bind_int(stmt, index, static_cast<int32_t>(read_be(value, 4)));
		break;
	// typed_value has already turned away the types not listed, so INT16 alone gets here.
	default: /* INT16 */
		rc = sqlite3_bind_int(stmt, index, static_cast<int16_t>(read_be(value, 2)));
		break;
	}
	return rc == SQLITE_OK ? bind_outcome::bound : bind_outcome::bind_failed;
}

void bind_entry_logged(sqlite3_stmt *stmt, int index, const blob_attr *entry, int type)
{
	switch (bind_entry(stmt, index, entry, type)) {
	case bind_outcome::bound: break;
	case bind_outcome::wrong_type: _log(NORV_LOG_ERROR, "Wrong filter type\n"); break;
	case bind_outcome::bind_failed: _log(NORV_LOG_ERROR, "Error preparing statement\n"); break;
	}
}
