#include "host/driver/batch_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>

#include "host/common/file_checks.h"
#include "host/common/owned_fd.h"
#include "host/driver/instance.h"
#include "host/outputs/output.h"
#include "platform/norv_logger.h"

namespace ds_host {

namespace {

constexpr char cut_file_header[] = "ds-host batch cut 1";

// The key of rows [first, first + count): the batch's own for all of them.
std::string key_of_part(instance &in, size_t first, size_t count)
{
	batch_cut &c = in.cut;
	if (first == 0 && count == c.rows.size())
		return c.whole_key;
	if (!in.progress.keys_certain() || c.ids.empty())
		return in.progress.key_never_repeating();
	int64_t after = first == 0 ? c.after : c.ids[first - 1];
	return in.progress.key_of_rows(after, c.ids[first + count - 1], count);
}

// The part in hand as the batch to send: its body, its key in its rows.
void make_part_in_hand(instance &in)
{
	batch_cut &c = in.cut;
	size_t count = c.plan[c.part];
	in.batch = part_body(c.whole, c.rows, c.first, count, in.ndjson);
	in.key = key_of_part(in, c.first, count);
	in.batch_rows = count;
	if (in.fields_name_the_key)
		put_batch_key(in.batch, in.key);
}

// The plan and what was delivered, kept where a restart finds them. Only
// for keys that name their rows: other keys never repeat anyway.
void keep_cut(instance &in)
{
	batch_cut &c = in.cut;
	if (!in.progress.keys_certain())
		return;
	saved_cut saved;
	saved.plan = c.plan;
	saved.delivered = c.part;
	for (size_t i = 0, first = 0; i < c.plan.size(); first += c.plan[i++])
		saved.upto.push_back(c.ids.empty() ? -1 : c.ids[first + c.plan[i] - 1]);
	const std::string &path = in.progress.cut_file();
	c.file_may_exist = true;
	if (write_cut_file(path, c.whole_key, saved)) {
		c.kept = true;
		in.cut_failure_said = false;
		return;
	}
	if (!in.cut_failure_said)
		instance_log(in, NORV_LOG_ERROR,
			     "cannot keep which parts of its batch were delivered in %s: %s; after "
			     "a restart those parts would go again\n",
			     path.c_str(), std::strerror(errno));
	in.cut_failure_said = true;
}

// The batch in hand taken apart into its rows, with their IDs where they
// can be told; false (nothing changed) when its rows cannot be found.
// text: the batch as handed over, key marks and all.
bool take_apart(instance &in, std::string text)
{
	std::vector<row_span> rows = find_rows(text, in.ndjson);
	if (rows.size() != in.batch_rows || rows.empty())
		return false;
	batch_cut &c = in.cut;
	c.whole = std::move(text);
	c.rows = std::move(rows);
	c.whole_key = in.key;
	c.after = in.progress.saved_before_batch();
	c.ids.clear();
	c.plan.assign(1, c.rows.size());
	c.part = c.first = 0;
	c.active = true;
	c.marked.clear();
	if (c.rows.size() > 1 && in.progress.keys_certain() &&
	    !in.progress.row_ids_of_batch(in.record.priv, c.rows.size(), &c.ids)) {
		c.ids.clear();
		if (!in.ids_doubt_said)
			instance_log(in, NORV_LOG_NOTICE,
				     "the IDs of a batch's rows cannot be read from its database: "
				     "the parts of that batch go with keys that never repeat\n");
		in.ids_doubt_said = true;
	}
	return true;
}

// A part's body in bytes, its key put in at each mark of its rows.
struct part_sizer {
	instance &in;
	std::vector<size_t> marks_before; /* marks in the rows before each */

	explicit part_sizer(instance &owner) : in(owner)
	{
		const batch_cut &c = in.cut;
		marks_before.assign(c.rows.size() + 1, 0);
		if (!in.fields_name_the_key)
			return;
		for (size_t i = 0; i < c.rows.size(); i++)
			marks_before[i + 1] =
				marks_before[i] +
				static_cast<size_t>(std::count(
					c.whole.begin() + static_cast<long>(c.rows[i].begin),
					c.whole.begin() + static_cast<long>(c.rows[i].end),
					batch_key_mark));
	}
	size_t operator()(size_t first, size_t count) const
	{
		size_t bytes = part_bytes(in.cut.rows, first, count, in.ndjson);
		size_t marks = marks_before[first + count] - marks_before[first];
		if (marks == 0)
			return bytes;
		return bytes + marks * (key_of_part(in, first, count).size() - 1);
	}
};

// Where a batch starts, from its key: the sender, the fingerprint's hash
// and AFTER, without UPTO and COUNT.
std::string start_of(const std::string &key)
{
	size_t count = key.rfind('-');
	size_t upto = count == std::string::npos || count == 0 ? count : key.rfind('-', count - 1);
	return upto == std::string::npos ? key : key.substr(0, upto);
}

// The parts a saved file gives, while they are the batch's rows: all of
// them for the same key; for a batch that starts where it did but holds
// more rows now (a writer added some since), those whose last row ID is
// still where it was, the rest cut anew. False when not even the parts
// delivered line up.
bool take_saved(instance &in, const saved_cut &saved, const std::string &saved_key)
{
	batch_cut &c = in.cut;
	if (saved.delivered >= saved.plan.size())
		return false;
	bool same = saved_key == c.whole_key;
	if (!same && (c.ids.empty() || start_of(saved_key) != start_of(c.whole_key)))
		return false;
	std::vector<size_t> plan;
	size_t first = 0;
	for (size_t i = 0; i < saved.plan.size(); i++) {
		size_t rows = saved.plan[i];
		if (first + rows > c.rows.size() ||
		    (!same && c.ids[first + rows - 1] != saved.upto[i]))
			break;
		plan.push_back(rows);
		first += rows;
	}
	if (plan.size() <= saved.delivered || (same && first != c.rows.size()))
		return false;
	c.part = saved.delivered;
	c.first =
		std::accumulate(plan.begin(), plan.begin() + static_cast<long>(c.part), size_t{0});
	if (first < c.rows.size()) {
		part_sizer size(in);
		size_t from = first;
		std::vector<size_t> rest = split_by_bytes(
			c.rows.size() - from,
			[&](size_t at, size_t count) { return size(from + at, count); },
			in.max_batch_bytes);
		plan.insert(plan.end(), rest.begin(), rest.end());
	}
	c.plan = std::move(plan);
	c.kept = true;
	return true;
}

} // namespace

bool read_cut_file(const std::string &path, std::string *whole_key, saved_cut *saved)
{
	std::ifstream file(path);
	std::string header, key;
	if (!std::getline(file, header) || header != cut_file_header || !std::getline(file, key) ||
	    key.empty())
		return false;
	saved_cut read;
	std::string line;
	bool ended = false;
	while (std::getline(file, line)) {
		std::istringstream words(line);
		std::string word;
		words >> word;
		if (word == "part") {
			unsigned long long rows = 0;
			long long upto = -1;
			if (!(words >> rows >> upto) || rows == 0)
				return false;
			read.plan.push_back(static_cast<size_t>(rows));
			read.upto.push_back(upto);
		} else if (word == "delivered") {
			unsigned long long parts = 0;
			if (!(words >> parts))
				return false;
			read.delivered = static_cast<size_t>(parts);
			ended = true;
		} else {
			return false;
		}
	}
	if (!ended || read.plan.empty())
		return false; /* a file cut short is no plan */
	*whole_key = std::move(key);
	*saved = std::move(read);
	return true;
}

bool write_cut_file(const std::string &path, const std::string &whole_key, const saved_cut &cut)
{
	std::string text = std::string(cut_file_header) + "\n" + whole_key + "\n";
	for (size_t i = 0; i < cut.plan.size(); i++)
		text += "part " + std::to_string(cut.plan[i]) + " " +
			std::to_string(i < cut.upto.size() ? cut.upto[i] : -1) + "\n";
	text += "delivered " + std::to_string(cut.delivered) + "\n";
	std::string temporary = path + "~";
	owned_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (!fd || !write_all(fd.get(), text) || fsync(fd.get()) != 0 || !fd.close() ||
	    rename(temporary.c_str(), path.c_str()) != 0) {
		int error = errno;
		unlink(temporary.c_str());
		errno = error;
		return false;
	}
	return sync_directory(directory_of(path));
}

void start_batch(instance &in)
{
	batch_cut &c = in.cut;
	c.active = c.kept = false;
	c.marked.clear();
	saved_cut saved;
	std::string saved_key;
	/* read while one may be there: at the start, and after a batch cut */
	bool resumed = c.file_may_exist && in.progress.keys_certain() &&
		       read_cut_file(in.progress.cut_file(), &saved_key, &saved);
	if (in.progress.keys_certain()) /* else it waits for keys that name their rows */
		c.file_may_exist = resumed;
	size_t cap = in.max_batch_bytes;
	size_t marks = in.fields_name_the_key
			       ? static_cast<size_t>(std::count(in.batch.begin(), in.batch.end(),
								batch_key_mark))
			       : 0;
	size_t whole_bytes = in.batch.size() + marks * (in.key.size() - 1);
	bool cut = resumed || (cap > 0 && whole_bytes > cap && in.batch_rows > 1);
	if (cut && take_apart(in, in.batch)) {
		if (resumed && take_saved(in, saved, saved_key)) {
			if (c.part > 0)
				instance_log(in, NORV_LOG_NOTICE,
					     "a batch of %s goes on after %s of its %s delivered "
					     "before (%s)\n",
					     counted(c.rows.size(), "row", "rows").c_str(),
					     counted(c.part, "part", "parts").c_str(),
					     counted(c.plan.size(), "part", "parts").c_str(),
					     in.progress.cut_file().c_str());
			else
				instance_log(in, NORV_LOG_NOTICE,
					     "a batch of %s goes again in the %s it was cut into "
					     "before (%s)\n",
					     counted(c.rows.size(), "row", "rows").c_str(),
					     counted(c.plan.size(), "part", "parts").c_str(),
					     in.progress.cut_file().c_str());
		} else {
			if (resumed) { /* not of these rows: a plan of its own */
				unlink(in.progress.cut_file().c_str());
				c.file_may_exist = false;
			}
			c.plan = split_by_bytes(c.rows.size(), part_sizer(in), cap);
		}
		if (cap > 0 && !in.big_row_said) {
			part_sizer size(in);
			for (size_t i = 0, first = 0; i < c.plan.size(); first += c.plan[i++])
				if (c.plan[i] == 1 && size(first, 1) > cap) {
					instance_log(in, NORV_LOG_NOTICE,
						     "a row of %zu bytes is larger than "
						     "--max-batch-bytes %zu: it goes alone (said "
						     "once)\n",
						     size(first, 1), cap);
					in.big_row_said = true;
					break;
				}
		}
		make_part_in_hand(in);
		return;
	}
	if (cap > 0 && whole_bytes > cap && !in.big_row_said) {
		instance_log(in, NORV_LOG_NOTICE,
			     "a row of %zu bytes is larger than --max-batch-bytes %zu: it goes "
			     "alone (said once)\n",
			     whole_bytes, cap);
		in.big_row_said = true;
	}
	/* whole, as ever; what a halving would cut is kept before the key goes in */
	if (in.fields_name_the_key) {
		c.marked = in.batch;
		put_batch_key(in.batch, in.key);
	}
}

bool halve_part(instance &in)
{
	batch_cut &c = in.cut;
	if (!c.active) {
		if (in.batch_rows < 2 ||
		    !take_apart(in, in.fields_name_the_key ? c.marked : in.batch))
			return false;
	}
	size_t rows = c.plan[c.part];
	if (rows < 2)
		return false;
	size_t first_half = (rows + 1) / 2;
	c.plan[c.part] = first_half;
	c.plan.insert(c.plan.begin() + static_cast<long>(c.part) + 1, rows - first_half);
	/* kept before the halves go: a restart cuts this batch as it is cut now */
	keep_cut(in);
	make_part_in_hand(in);
	return true;
}

bool more_parts(const instance &in)
{
	return in.cut.active && in.cut.part + 1 < in.cut.plan.size();
}

bool next_part(instance &in)
{
	batch_cut &c = in.cut;
	if (!more_parts(in))
		return false;
	c.first += c.plan[c.part];
	c.part++;
	keep_cut(in);
	make_part_in_hand(in);
	return true;
}

void end_batch(instance &in)
{
	batch_cut &c = in.cut;
	if (c.kept)
		unlink(in.progress.cut_file().c_str());
	c.file_may_exist = false;
	c.active = c.kept = false;
	c.marked.clear();
}

void drop_batch(instance &in)
{
	in.cut.active = in.cut.kept = false;
	in.cut.marked.clear();
}

} // namespace ds_host
