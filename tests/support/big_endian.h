/*
 * Big-endian words as the blob wire format stores them, written and read
 * byte by byte so that a test means the same bytes on every CPU.
 */
#ifndef TESTS_SUPPORT_BIG_ENDIAN_H
#define TESTS_SUPPORT_BIG_ENDIAN_H

#include <stdint.h>

inline void put_be32(void *to, uint32_t value)
{
	uint8_t *bytes = static_cast<uint8_t *>(to);
	for (int i = 0; i < 4; i++)
		bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

inline uint32_t get_be32(const void *from)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(from);
	return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
	       static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

#endif
