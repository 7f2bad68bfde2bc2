// A batch delivered in parts: cut at row boundaries where its body would
// exceed --max-batch-bytes, a part halved when the peer takes none so
// large; each part with the key of its rows, the plug-in told once every
// part is delivered. Which parts were delivered is kept in a small file
// beside the progress until the plug-in's confirmation is saved, so that a
// restart sends only what was not, cut as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/common/batch_parts.h"

namespace ds_host {

struct instance;

// The batch in hand when it goes in parts.
struct batch_cut {
	bool active = false;        /* the batch goes in parts: what follows holds */
	std::string whole;          /* the batch as handed over, key marks and all */
	std::string whole_key;      /* its key */
	std::vector<row_span> rows; /* its rows in whole */
	std::vector<int64_t> ids;   /* each row's ID; empty when they cannot be told */
	int64_t after = 0;          /* the last sent ID before the batch */
	std::vector<size_t> plan;   /* rows per part, in order */
	size_t part = 0;            /* the part in hand */
	size_t first = 0;           /* its first row */
	bool kept = false;          /* the file says what was delivered */
	bool file_may_exist = true; /* a file may be there, of an earlier run or cut */
	/* the batch's text before its key went in, when it went whole and
	 * its rows name the key: what a halving cuts */
	std::string marked;
};

// The plan a saved file gives for a batch: the parts and how many of them
// were delivered.
struct saved_cut {
	std::vector<size_t> plan;
	std::vector<int64_t> upto; /* each part's last row ID, -1 where unknown */
	size_t delivered = 0;
};
// The key of the batch a saved file is of and its plan; false when there is
// none, or it is no such file.
bool read_cut_file(const std::string &path, std::string *whole_key, saved_cut *saved);
// Written in full: a temporary file, synced, renamed over it, the folder
// synced; false when it cannot be (errno tells).
bool write_cut_file(const std::string &path, const std::string &whole_key, const saved_cut &cut);

// A fresh batch handed over, its key in in.key: cut by --max-batch-bytes
// (or as a saved file says, when it is of this batch, the parts delivered
// before skipped), and the part in hand made the batch and key to send.
void start_batch(instance &in);

// The part in hand was too large for the peer: halved, the first half the
// part in hand; false when it is one row (or its rows cannot be found).
bool halve_part(instance &in);

// Whether parts follow the one in hand.
bool more_parts(const instance &in);

// The part in hand was delivered (or set aside): the next one made the part
// in hand, true; false when it was the last, and the plug-in is to be told.
bool next_part(instance &in);

// The batch is committed: its file goes.
void end_batch(instance &in);

// The batch is dropped (the host stops, the instance is replaced): its file
// stays for the next run.
void drop_batch(instance &in);

} // namespace ds_host
