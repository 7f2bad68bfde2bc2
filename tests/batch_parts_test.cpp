/*
 * A batch cut into parts at row boundaries: where the rows of its text lie,
 * a part's body made of them, and the parts a byte cap cuts rows into.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "host/common/batch_parts.h"

namespace {

using ds_host::find_rows;
using ds_host::part_body;
using ds_host::part_bytes;
using ds_host::row_span;
using ds_host::split_by_bytes;

/* A JSON array's body of rows of these sizes: "[", the rows with a comma
 * between, "]" and the newline. */
size_t array_bytes(const std::vector<size_t> &sizes, size_t first, size_t count)
{
	return std::accumulate(sizes.begin() + static_cast<long>(first),
			       sizes.begin() + static_cast<long>(first + count), size_t{0}) +
	       count + 2;
}

TEST(BatchParts, RowsAreCutIntoPartsThatFitTheCap)
{
	struct {
		const char *what;
		std::vector<size_t> rows; /* each row's bytes */
		size_t max_bytes;
		std::vector<size_t> parts; /* rows per part */
	} cases[] = {
		{"no cap: one part", {10, 10, 10}, 0, {3}},
		{"a cap above the whole", {10, 10, 10}, 1000, {3}},
		{"the whole exactly at the cap", {10, 10, 10}, 35, {3}},
		{"a byte under the whole", {10, 10, 10}, 34, {2, 1}},
		{"two rows exactly at the cap", {10, 10, 10}, 24, {2, 1}},
		{"a byte under two rows: a row a part", {10, 10, 10}, 23, {1, 1, 1}},
		{"a row larger than the cap goes alone", {5, 100, 5, 5}, 20, {1, 1, 2}},
		{"the first row larger than the cap", {100, 5, 5}, 20, {1, 2}},
		{"the last row larger than the cap", {5, 5, 100}, 20, {2, 1}},
		{"every row larger than the cap", {50, 60, 70}, 20, {1, 1, 1}},
		{"uneven rows fill each part as far as they fit",
		 {30, 10, 10, 40, 5, 5, 5, 60},
		 60,
		 {3, 3, 1, 1}},
		{"one row", {10}, 5, {1}},
		{"no rows", {}, 100, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<size_t> parts = split_by_bytes(
			c.rows.size(),
			[&](size_t first, size_t count) {
				return array_bytes(c.rows, first, count);
			},
			c.max_bytes);
		EXPECT_EQ(parts, c.parts);
	}
}

/* Texts as the host writes them: no blank between tokens, commas and
 * brackets inside strings, nested tables and arrays, escapes. */
const char *const array_texts[] = {
	"[{\"a\":\"x,y\"},{\"b\":[1,2,{\"c\":\"]\"}]},{\"d\":\"q\\\"],{\"},{\"e\":\"\\\\\"},{}]\n",
	"[{\"host\":\"one\",\"signal\":-40}]\n",
	"[1,\"two\",[3,4],null]\n",
};

TEST(BatchParts, APartIsTheArrayOfItsRowsAndTheWholeIsTheBatchAsItWas)
{
	for (const char *text : array_texts) {
		SCOPED_TRACE(text);
		nlohmann::json all = nlohmann::json::parse(text);
		std::vector<row_span> rows = find_rows(text, false);
		ASSERT_EQ(rows.size(), all.size());
		EXPECT_EQ(part_body(text, rows, 0, rows.size(), false), text);
		for (size_t first = 0; first < rows.size(); first++)
			for (size_t count = 1; first + count <= rows.size(); count++) {
				std::string body = part_body(text, rows, first, count, false);
				ASSERT_EQ(body.back(), '\n');
				nlohmann::json expected(all.begin() + static_cast<long>(first),
							all.begin() +
								static_cast<long>(first + count));
				EXPECT_EQ(nlohmann::json::parse(body), expected) << body;
				EXPECT_EQ(part_bytes(rows, first, count, false), body.size());
			}
	}
}

TEST(BatchParts, RowsALineAreCutAtTheirNewlines)
{
	std::string text = "{\"a\":\"one\\ntwo\"}\n{\"b\":1}\n{\"c\":[1,2]}\n";
	std::vector<row_span> rows = find_rows(text, true);
	ASSERT_EQ(rows.size(), 3u);
	EXPECT_EQ(part_body(text, rows, 0, 3, true), text);
	EXPECT_EQ(part_body(text, rows, 1, 2, true), "{\"b\":1}\n{\"c\":[1,2]}\n");
	EXPECT_EQ(part_body(text, rows, 0, 1, true), "{\"a\":\"one\\ntwo\"}\n");
	for (size_t first = 0; first < 3; first++)
		for (size_t count = 1; first + count <= 3; count++)
			EXPECT_EQ(part_bytes(rows, first, count, true),
				  part_body(text, rows, first, count, true).size());
}

TEST(BatchParts, ADocumentThatIsNoArrayIsOneRowAndAnEmptyArrayNone)
{
	std::string object = "{\"a\":[1,2],\"b\":\"c,d\"}\n";
	std::vector<row_span> rows = find_rows(object, false);
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(part_body(object, rows, 0, 1, false), object);
	EXPECT_TRUE(find_rows("[]\n", false).empty());
	EXPECT_TRUE(find_rows("", true).empty());
}

/* Rows of random sizes under random caps, cut by the bodies themselves:
 * every row once, in order, every part within the cap but a row alone,
 * and no part that could have taken the next row. */
TEST(BatchParts, EveryRowGoesOnceAndEveryPartFitsOrIsOneRow)
{
	std::mt19937 random(2027);
	for (int round = 0; round < 200; round++) {
		std::string text = "[";
		size_t count = std::uniform_int_distribution<size_t>(1, 60)(random);
		for (size_t i = 0; i < count; i++) {
			if (i)
				text += ',';
			text += "{\"r\":" + std::to_string(i) + ",\"t\":\"" +
				std::string(std::uniform_int_distribution<size_t>(0, 200)(random),
					    'x') +
				"\"}";
		}
		text += "]\n";
		std::vector<row_span> rows = find_rows(text, false);
		ASSERT_EQ(rows.size(), count);
		size_t cap = std::uniform_int_distribution<size_t>(1, text.size() + 10)(random);
		auto bytes = [&](size_t first, size_t n) {
			return part_bytes(rows, first, n, false);
		};
		std::vector<size_t> parts = split_by_bytes(count, bytes, cap);
		nlohmann::json joined = nlohmann::json::array();
		size_t first = 0;
		for (size_t n : parts) {
			ASSERT_GE(n, 1u);
			std::string body = part_body(text, rows, first, n, false);
			EXPECT_TRUE(body.size() <= cap || n == 1) << body.size() << " > " << cap;
			if (first + n < count) {
				EXPECT_GT(bytes(first, n + 1), cap);
			}
			for (auto &row : nlohmann::json::parse(body))
				joined.push_back(row);
			first += n;
		}
		EXPECT_EQ(first, count);
		EXPECT_EQ(joined, nlohmann::json::parse(text));
	}
}

} // namespace
