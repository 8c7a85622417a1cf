// A gzip member made in memory, for the tests of bodies that come
// compressed.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

// text as one gzip member, its trailer's size replaced by stated when set.
inline std::string
gzip_member(const std::string& text, int64_t stated = -1)
{
	z_stream z = {};
	EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&z, text.size()) + 32, '\0');
	z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
	z.avail_in = static_cast<uInt>(text.size());
	z.next_out = reinterpret_cast<Bytef*>(out.data());
	z.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
	out.resize(z.total_out);
	deflateEnd(&z);
	if (stated >= 0)
		for (int i = 0; i < 4; i++)
			out[out.size() - 4 + i] = static_cast<char>((stated >> (8 * i)) & 0xff);
	return out;
}
