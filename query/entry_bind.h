/*
 * The one walk over a configured value list that the clause builders and
 * the binders share, so that a clause and its binding always agree on the
 * number of entries, whatever bytes the list holds.
 */
#ifndef ENTRY_BIND_H
#define ENTRY_BIND_H

#include <sqlite3.h>
#include <stddef.h>

#include "platform/blob_api.h"

/*
 * Visits the entries in the payload of list as blob_for_each_attr does:
 * stops when fewer than 4 bytes remain, or at the first entry whose padded
 * length is below 4 or runs past the payload. A NULL list, or one whose own
 * length is below a header, has no entries. Returns the entries visited.
 */
template <typename Visit>
unsigned int walk_entries(const blob_attr *list, Visit &&visit)
{
	if (!list || blob_raw_len(list) < sizeof(blob_attr))
		return 0;
	unsigned int visited = 0;
	size_t rem = 0;
	blob_attr *pos = nullptr;
	blob_for_each_attr(pos, list, rem)
	{
		visit(pos);
		visited++;
	}
	return visited;
}

enum class bind_outcome {
	bound,
	wrong_type,  /* not a bindable type, or a value that does not fit its entry */
	bind_failed, /* SQLite refused the value */
};

/*
 * Binds the value of entry, read as blobmsg type `type`, to parameter index:
 * STRING as a copied text, INT64, INT32 as signed, INT16 sign-extended.
 * Never reads outside the entry: a name header or a value that does not fit
 * in it, or a text without its NUL, counts as a wrong type. Logs nothing.
 */
bind_outcome bind_entry(sqlite3_stmt *stmt, int index, const blob_attr *entry, int type);

/* Whether bind_entry would find the entry's value of that type. */
bool entry_bindable(const blob_attr *entry, int type);

/* bind_entry, logging "Wrong filter type" or "Error preparing statement". */
void bind_entry_logged(sqlite3_stmt *stmt, int index, const blob_attr *entry, int type);

#endif
