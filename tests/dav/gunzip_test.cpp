// The bounded gunzip of a WebDAV body: no further than the size its
// trailer states, into the file's writer a piece at a time.

#include "dav/dav.h"

#include "../local/test_support.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

// text as one gzip member, its trailer's size replaced by stated when set.
std::string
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

TEST(Gunzip, InflatesNoFurtherThanTheTrailerStates)
{
	const std::string text(300000, 'z');
	temporary_folder folder;
	settings conn;
	conn.verbosity = 0;
	const struct {
		const char* name;
		std::string body;
		std::string reason;
		size_t length;
	} cases[] = {
		{"as stated", gzip_member(text), "", text.size()},
		{"an empty text", gzip_member(""), "", 0},
		{"states 7 bytes", gzip_member(text, 7), "gzip: the data inflates past the size it states", 0},
		{"states one byte less", gzip_member(text, text.size() - 1), "gzip: the data inflates past the size it states", 0},
		{"states more than it holds", gzip_member(text, text.size() + 1), "gzip: incorrect length check", 0},
		{"too short for a trailer", "\x1f\x8b\x08", "gzip: the data ends early", 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		file_writer writer(conn, folder.path, "/x", false, "");
		EXPECT_EQ(gunzip(c.body, writer, folder.path + "/x"), c.reason);
		if (c.reason.empty()) {
			EXPECT_EQ(writer.size(), static_cast<int64_t>(c.length));
			EXPECT_EQ(writer.md5(), md5_hex(text.data(), c.length));
		}
		EXPECT_LE(writer.size(), static_cast<int64_t>(text.size()));
	}
}

} // namespace
